// The fast search (required text first, files on all cores) against the
// plain one: one file after another, each line alone through RE2. Generated
// texts, trees and patterns; no difference in lines, order or bytes.
#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "agent/file_tools.h"
#include "agent/line_search.h"
#include "agent/text_file.h"
#include "common/error.h"
#include "common/text.h"
#include "support/temp_dir.h"
#include "workspace/paths.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Hits = std::vector<std::pair<std::uint64_t, std::string>>;

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

RE2::Options search_options() {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(true);
  return options;
}

// The plain rule: each line of the line model alone through RE2.
Hits plain_hits(const RE2& regex, std::string_view text) {
  Hits hits;
  const std::vector<std::string_view> lines = split_text_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (RE2::PartialMatch(lines[i], regex)) hits.emplace_back(i + 1, std::string(lines[i]));
  }
  return hits;
}

Hits fast_hits(const LineSearch& search, std::string_view text) {
  Hits hits;
  std::string scratch;
  search.scan(text, scratch, [&](std::uint64_t number, std::string_view line) {
    hits.emplace_back(number, std::string(line));
    return true;
  });
  return hits;
}

// Patterns of every kind the prefilter treats differently: plain text, one
// required atom, several, alternatives only, none; any case; text outside
// ASCII, letters whose case partner is ASCII (KELVIN SIGN, LONG S); anchors,
// word boundaries, classes, line ends.
const char* const kPatterns[] = {
    "value_1234",
    "value_1234 = ",
    "^value_1234 = ",
    "^value_\\d+ = 7{3}0 #",
    "\\bclass\\s+Foo\\w*Controller\\b",
    "(?i)filler TEXT",
    "(?i)FILLER text for",
    "fn\\s+\\w+_test\\(",
    "_test\\(\\)$",
    "foo|bar",
    "(?i)foo|BAR",
    "Controller\\(|_test\\(\\)",
    "[ab]cd",
    "[Ff]oo[Cc]ontroller",
    "(?i)(foo|bar)controller",
    ".*Controller",
    "\\bk\\b",
    "(?i)k",
    "(?i)kelvin",
    "(?i)KELVIN k",
    "\xE2\x84\xAA"
    "elvin",
    "\\x{212A}elvin",
    "(?i)s\\b",
    "(?i)long ss",
    "(?i)\xC5\xBF"
    "ign",
    "\xC5\xBF"
    "ign",
    "sign",
    "Stra\xC3\x9F"
    "e",
    "(?i)stra\xC3\x9F"
    "e",
    "(?i)STRASSE",
    "\xC3\x84"
    "pfel",
    "(?i)\xC3\x84"
    "PFEL",
    "(?i)\xC3\xA4"
    "pfel stra",
    "\xE4\xB8\xAD\xE6\x96\x87",
    "(?i)\xE4\xB8\xAD\xE6\x96\x87|\xC3\xA4"
    "pfel",
    "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB3\xA8\xE9\x87\x8A",
    "\\pL+\xE4\xB8\xAD",
    "[[:upper:]]+_1",
    "^$",
    "^",
    "",
    "$",
    "x\\r",
    "\\r",
    "= $",
    "a\\nb",
    "\\Avalue",
    "value\\z",
    "(?-m)^value",
    "\\Qvalue_1\\E",
    "(?i)value_\\d+ = \\d+7 #",
    "VALUE|value",
    "\t",
    " = ",
    "#",
    "(?i)\xCF\x83"
    "igma",
    "\xCE\xA3"
    "IGMA",
};

// Lines built from pieces that the patterns look for, in several cases and
// scripts, with tabs, spaces, stray carriage returns and empty lines.
std::string generated_line(std::mt19937& random) {
  static const char* const kPieces[] = {
      "value_1234 = 8638 # filler text for the benchmark tree",
      "value_31 = 7770 # filler",
      "VALUE_1234 = 8638",
      "Value_1",
      "class FooBarController(Base):",
      "class  FooController ",
      "CLASS FOOCONTROLLER",
      "fn case_1_test() {",
      "fn\tx_test(",
      "fooController",
      "BarController(",
      "acd",
      "bcd",
      "k",
      " K ",
      "\xE2\x84\xAA"
      "elvin",
      "KELVIN \xE2\x84\xAA",
      "long \xC5\xBF\xC5\xBF",
      "\xC5\xBF"
      "ign",
      "SIGN",
      "Stra\xC3\x9F"
      "e",
      "STRA\xE1\xBA\x9E"
      "E",
      "strasse",
      "\xC3\x84"
      "pfel",
      "\xC3\xA4"
      "PFEL stra",
      "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB3\xA8\xE9\x87\x8A",
      "\xE4\xB8\xAD",
      "\xCF\x82"
      "IGMA",
      "\xCE\xA3"
      "igma",
      "foo",
      "BAR",
      "a",
      "b",
      "x\r",
      "\r",
      "\t",
      " = ",
      "  ",
      "_test()",
      "#",
  };
  std::uniform_int_distribution<int> count(0, 4);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
  std::string line;
  for (int i = count(random); i > 0; --i) line += kPieces[piece(random)];
  return line;
}

// A text of up to 40 lines, LF or CRLF, with or without a final line end.
std::string generated_text(std::mt19937& random) {
  std::uniform_int_distribution<int> lines(0, 40);
  const bool crlf = random() % 3 == 0;
  std::string text;
  for (int i = lines(random); i > 0; --i) {
    text += generated_line(random);
    text += crlf ? "\r\n" : "\n";
  }
  if (random() % 2 == 0) text += generated_line(random);
  return text;
}

class SearchDifferentialTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SearchDifferentialTest, FindsTheLinesEachLineAloneMatches) {
  const std::string pattern = GetParam();
  const LineSearch search(pattern);
  ASSERT_TRUE(search.ok()) << search.error();
  const RE2 regex(pattern, search_options());
  ASSERT_TRUE(regex.ok());
  std::mt19937 random(20'240'601);
  for (int round = 0; round < 400; ++round) {
    const std::string text = generated_text(random);
    ASSERT_EQ(fast_hits(search, text), plain_hits(regex, text)) << json(text).dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, SearchDifferentialTest, ::testing::ValuesIn(kPatterns));

// ---- whole trees through the tool ----

// The plain tool: the same walk (each folder right before its contents,
// entries in the file system's order, links and ignored folders left out),
// one file after another, each line alone, cut at the limit with its note.
class PlainSearch {
 public:
  PlainSearch(fs::path root, const std::string& pattern)
      : root_(std::move(root)), regex_(pattern, search_options()) {}

  std::string run() {
    walk(root_);
    if (lines_.empty()) return "无匹配结果";
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines_[i];
    }
    return out;
  }

 private:
  static constexpr std::size_t kLimit = 200;

  bool walk(const fs::path& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
    if (!stream) return true;
    while (const dirent* entry = ::readdir(stream.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const fs::path path = dir / name;
      const fs::file_status status = fs::symlink_status(path);
      if (fs::is_directory(status)) {
        if (is_ignored_name(name)) continue;
        if (!walk(path)) return false;
      } else if (fs::is_regular_file(status) && !search_file(path)) {
        return false;
      }
    }
    return true;
  }

  bool search_file(const fs::path& path) {
    auto text = read_text_file(path, "");
    if (!text) return true;
    for (const auto& [number, line] : plain_hits(regex_, *text)) {
      const std::string trimmed = trim_unicode(line);
      lines_.push_back(fmt::format("{}:{}: {}", display_path(root_, path), number,
                                   trimmed.substr(0, byte_offset_of_char(trimmed, 200))));
      if (lines_.size() == kLimit) {
        lines_.emplace_back("…（匹配过多，已截断）");
        return false;
      }
    }
    return true;
  }

  fs::path root_;
  RE2 regex_;
  std::vector<std::string> lines_;
};

std::string tool_search(const fs::path& root, const std::string& pattern) {
  auto out = run_file_tool(root, "search_files", json{{"pattern", pattern}}, false);
  if (!out) return "error: " + error_text(out.error());
  return out->result;
}

// A tree of generated files in nested folders (more than the search keeps
// listed ahead of the first unfinished file), with what the walk skips:
// ignored folders, links, a binary file and one too large.
class SearchTreeTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  fs::path root_ = temp_.path() / "project";

  void SetUp() override {
    std::mt19937 random(77);
    for (int i = 0; i < 1'400; ++i) {
      const fs::path folder = root_ / fmt::format("d{}", i % 7) / fmt::format("e{}", i % 11);
      write(folder / fmt::format("f{}.txt", i), generated_text(random));
    }
    write(root_ / "node_modules" / "dep" / "index.js", "value_1234 = 8638 foo\n");
    write(root_ / ".git" / "config", "value_1234 = 8638 foo\n");
    fs::create_symlink(root_ / "d1" / "e1" / "f1.txt", root_ / "link.txt");
    fs::create_directory_symlink(root_ / "d2", root_ / "linked");
    std::string binary = "value_1234 = 8638 foo\n";
    binary += '\0';
    write(root_ / "d3" / "binary.txt", binary);
    std::string large;
    while (large.size() <= kMaxTextFileBytes) large += "value_1234 = 8638 foo\n";
    write(root_ / "d4" / "large.txt", large);
    std::string long_line(300, 'x');
    write(root_ / "d5" / "long.txt", "  foo " + long_line + "\xE4\xB8\xAD  \n");
  }
};

TEST_F(SearchTreeTest, TheToolGivesThePlainSearchsBytesForEveryPattern) {
  for (const char* pattern : kPatterns) {
    SCOPED_TRACE(pattern);
    const std::string expected = PlainSearch(root_, pattern).run();
    EXPECT_EQ(tool_search(root_, pattern), expected);
  }
}

TEST_F(SearchTreeTest, TheSameSearchGivesTheSameBytesEveryTime) {
  for (const char* pattern : {"foo|bar", "(?i)k", "value_1234", "\\bk\\b", "^$"}) {
    SCOPED_TRACE(pattern);
    const std::string first = tool_search(root_, pattern);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tool_search(root_, pattern), first);
  }
}

// Matching lines spread over many files, in totals just below, at and just
// above the limit, and one file holding more than the limit alone.
TEST(SearchLimitTest, LinesAtTheLimitAreCutLikeThePlainSearch) {
  for (const int total : {199, 200, 201, 450}) {
    SCOPED_TRACE(total);
    testing::TempDir temp;
    const fs::path root = temp.path() / "project";
    for (int i = 0; i < 600; ++i) {
      std::string text = "nothing here\n";
      if (i % 3 == 0 && i / 3 < total) text += fmt::format("hit {}\r\n", i);
      write(root / fmt::format("p{}", i % 13) / fmt::format("f{}.txt", i), text);
    }
    std::string many;
    for (int i = 0; i < total; ++i) many += fmt::format("hit again {}\n", i);
    write(root / "many" / "all.txt", many);
    for (const char* pattern : {"hit", "^hit \\d+$", "(?i)HIT"}) {
      SCOPED_TRACE(pattern);
      EXPECT_EQ(tool_search(root, pattern), PlainSearch(root, pattern).run());
    }
  }
}

}  // namespace
}  // namespace korvale
