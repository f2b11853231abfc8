#include "agent/risk_policy.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace korvale {

namespace {

// The first patterns of each list were written for the Windows command
// interpreter. Under /bin/sh they miss a command word named by its path
// (/bin/rm) or quoted inside another shell (bash -c "rm x"), absolute paths,
// and the shell's own ways to delete, write or run code, so each list goes on
// with POSIX patterns. Being extra alternatives they can only raise a level.
constexpr const char* kHighRiskPatterns[] = {
    R"((?i)(^|[\s;&|(])(rm|rmdir|rd|del|erase|format|mkfs|dd|shutdown|reboot|sudo|su|chmod|chown|takeown|icacls|reg|diskpart|bcdedit|remove-item)(\s|$))",
    R"((?i)\bgit\s+(push|reset|clean|rebase|filter-branch)\b)",
    R"((?i)\b(curl|wget|iwr|invoke-webrequest)\b[^|]*\|\s*(sh|bash|iex|invoke-expression|powershell|pwsh)\b)",
    // POSIX: the same words after a quote or backtick, or named by a path or
    // with a leading backslash (which skips an alias), and their kin.
    R"((?i)(^|[\s;&|(`'"])(\\|[^\s;&|()`'"]*/)?(rm|rmdir|dd|mkfs(\.\w+)?|shutdown|reboot|poweroff|halt|sudo|su|doas|pkexec|chmod|chown|chgrp|shred)(\s|$))",
    // POSIX: any text piped into a shell or an interpreter (also through sudo
    // or env) runs as a program, like a download piped into a shell: whatever
    // built the text is not seen here. "||" is no pipe.
    R"((?i)(^|[^|])\|&?\s*(([^\s;&|()`'"]*/)?(sudo|doas|env|exec|command|nohup)\s+)*([^\s;&|()`'"]*/)?(sh|bash|zsh|dash|ksh|mksh|fish|csh|tcsh|python[0-9.]*|pypy[0-9.]*|perl|ruby|node|nodejs|deno|php|lua|tclsh|iex|invoke-expression|powershell|pwsh)\b)",
};

constexpr const char* kMediumRiskPatterns[] = {
    R"((?i)\b(curl|wget|iwr|invoke-webrequest|scp|ssh|ftp|docker|npx|powershell|pwsh)\b)",
    R"((?i)\bgit\s+(clone|pull|fetch|commit|merge|stash|checkout|switch|restore|apply|am|tag|branch\s+-[dD])\b)",
    R"((?i)\b(npm|pnpm|yarn|bun)\s+(i|install|add|remove|uninstall|update|upgrade|publish|link|ci)\b)",
    R"((?i)\b(pip|pip3|uv|poetry)\s+(install|add|remove|uninstall)\b)",
    R"((?i)\bcargo\s+(install|publish|add|remove)\b)",
    R"((?i)(^|[\s;&|(])(mv|move|cp|copy|xcopy|robocopy|mkdir|md|ren|rename|set|setx|start|taskkill|kill)(\s|$))",
    R"((^|[^0-9&])>)",
    R"(\.\.[/\\])",
    R"((?i)(^|[\s"'=])[a-z]:[/\\])",
    // POSIX: an absolute or home path, the counterpart of a drive path, also
    // as the target of a redirection; $HOME, ${HOME} and ~user name the home
    // folder as ~ does. /dev/null is the counterpart of nul, which "2>nul"
    // shows to be harmless.
    R"((^|[\s"'=<>])(~|\$\{?HOME\b|/(?!dev/null(?![^\s;&|)`'"]))))",
    // POSIX: commands that write files, change the environment or services,
    // or run text as a command.
    R"((?i)(^|[\s;&|(`])(ln|tee|touch|truncate|rsync|unlink|export|unset|eval|nohup|pkill|killall|crontab|systemctl|apt|apt-get|dpkg)(\s|$))",
    // POSIX: "&>" redirects both streams; the ">" pattern skips it.
    R"((^|[\s;|(])&>)",
    R"((?i)\bfind\b.*\s-(delete|exec|execdir|ok)\b)",
    // POSIX: an interpreter given its program as an argument, the code option
    // (-c, -e, alone or in a cluster) standing anywhere among its options.
    R"((?i)(^|[\s;&|(`'"])([^\s;&|()`'"]*/)?(python[0-9.]*|pypy[0-9.]*|node|nodejs|perl|ruby|php|bash|sh|zsh|dash|ksh|mksh|fish)(\s+-\S*)*?\s+-[a-z]*[ce]\b)",
};

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

std::vector<Code> compile_all(const auto& patterns) {
  std::vector<Code> out;
  for (const char* pattern : patterns) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                            PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
    // The patterns are fixed; one that fails to compile is a defect of the build.
    if (!code) throw std::logic_error(std::string("risk pattern does not compile: ") + pattern);
    // Without JIT one pattern backtracks quadratically on long commands.
    pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
    out.push_back(std::move(code));
  }
  return out;
}

struct Patterns {
  std::vector<Code> high = compile_all(kHighRiskPatterns);
  std::vector<Code> medium = compile_all(kMediumRiskPatterns);
};

const Patterns& patterns() {
  static const Patterns compiled;  // thread-safe one-time initialisation
  return compiled;
}

bool any_matches(const std::vector<Code>& list, std::string_view command) {
  for (const Code& code : list) {
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!data) return true;
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(command.data()),
                               command.size(), 0, 0, data.get(), nullptr);
    if (rc >= 0) return true;
    // A command the engine cannot search to the end (a resource limit, a
    // malformed text) must not pass as harmless.
    if (rc != PCRE2_ERROR_NOMATCH) return true;
  }
  return false;
}

}  // namespace

std::string classify_shell_risk(std::string_view command) {
  const Patterns& p = patterns();
  if (any_matches(p.high, command)) return "high";
  if (any_matches(p.medium, command)) return "medium";
  return "low";
}

}  // namespace korvale
