#include "agent/file_tools.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/text_file.h"
#include "agent/truncate.h"
#include "common/text.h"
#include "platform/file_ops.h"
#include "workspace/paths.h"

namespace korvale {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kListLimit = 500;
constexpr std::uint64_t kDefaultListDepth = 2;
constexpr std::uint64_t kMaxListDepth = 4;
constexpr std::uint64_t kReadWindowLines = 2'000;
constexpr std::size_t kReadLimitChars = 90'000;
constexpr std::size_t kSearchLimit = 200;
constexpr std::size_t kSearchLineChars = 200;

// A non-negative integer argument; negative numbers, fractions and other JSON
// types count as absent.
std::optional<std::uint64_t> json_uint_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(std::string(key));
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto n = it->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

Result<std::string> required_str(const nlohmann::json& input, std::string_view key) {
  if (auto value = json_str_field(input, key)) return std::move(*value);
  return fail(fmt::format("缺少参数 {}", key));
}

// True when `path` is `root` or lies below it, component by component, on
// normalised text.
bool is_within(const std::string& root, const std::string& path) {
  if (path == root) return true;
  if (root == "/") return path.starts_with('/');
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// The names of `resolved` below the normalised root (empty for the root itself).
std::vector<std::string> names_below(const fs::path& normal_root, const fs::path& resolved) {
  std::vector<std::string> names;
  const std::string& root = normal_root.native();
  const std::string& path = resolved.native();
  if (path == root || !is_within(root, path)) return names;
  std::string_view rest(path);
  rest.remove_prefix(root == "/" ? 1 : root.size() + 1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (!name.empty()) names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return names;
}

bool is_linked_dependency(std::string_view name) {
  return std::find(kLinkedDependencyDirs.begin(), kLinkedDependencyDirs.end(), name) !=
         kLinkedDependencyDirs.end();
}

// Confines the model's path text to the workspace. The lexical check alone
// would let a symbolic link inside the workspace (from the project, or made by
// a shell command) lead out of it, so the deepest part of the path that
// exists must also lie inside the workspace's real location. The dependency
// folders that preparation links in at the top level point into the project
// by design and may be read through; writes there are refused as protected.
Result<fs::path> confine(const fs::path& root, std::string_view text) {
  auto resolved = resolve_in_root(root, text);
  if (!resolved) return resolved;
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  // Nothing can exist below a workspace that does not exist, links included.
  if (ec) return resolved;
  const fs::path normal_root = normalize_path(root);
  const std::vector<std::string> names = names_below(normal_root, *resolved);
  if (!names.empty() && is_linked_dependency(names.front())) {
    const auto type = entry_type(normal_root / names.front());
    if (type && *type == EntryType::kSymlink) return resolved;
  }
  fs::path probe;
  for (std::size_t keep = names.size();; --keep) {
    probe = normal_root;
    for (std::size_t i = 0; i < keep; ++i) probe /= names[i];
    const auto type = entry_type_followed(probe);
    if ((type && *type != EntryType::kMissing) || keep == 0) break;
  }
  const fs::path real = fs::canonical(probe, ec);
  if (ec || !is_within(real_root.native(), real.native())) {
    return fail(fmt::format("路径超出工作区范围：{}", trim_unicode(text)));
  }
  return resolved;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<FileToolOutput> list_files(const fs::path& root, const nlohmann::json& input) {
  const std::optional<std::string> path_arg = json_str_field(input, "path");
  const std::string shown = path_arg.value_or("");
  auto dir = confine(root, shown);
  if (!dir) return fail(std::move(dir.error()));
  const auto type = entry_type_followed(*dir);
  if (!type || *type != EntryType::kDirectory) return fail(fmt::format("目录不存在：{}", shown));

  std::uint64_t depth = json_uint_field(input, "depth").value_or(kDefaultListDepth);
  depth = std::clamp<std::uint64_t>(depth, 1, kMaxListDepth);

  std::vector<std::string> lines;
  bool truncated = false;
  WalkOptions options;
  options.max_depth = depth;
  options.skip_errors = true;
  // Once truncated the filter drops everything, which ends the walk quickly.
  const auto filter = [&](const WalkEntry& entry) { return !truncated && !is_ignored_dir(entry); };
  const auto visit = [&](const WalkEntry& entry) {
    if (entry.depth == 0) return;
    if (lines.size() == kListLimit) {
      lines.emplace_back("…（结果过多，已截断，请缩小范围）");
      truncated = true;
      return;
    }
    std::string line = display_path(root, entry.path);
    if (entry.type == EntryType::kDirectory) line += '/';
    lines.push_back(std::move(line));
  };
  // Unreadable entries are skipped; the root was checked above.
  static_cast<void>(walk_tree(*dir, options, filter, visit));

  FileToolOutput out;
  out.result = lines.empty() ? std::string("（空目录）") : join_lines(lines);
  out.event_message = fmt::format("浏览目录 {}", shown.empty() ? std::string("/") : shown);
  return out;
}

Result<FileToolOutput> read_file(const fs::path& root, const nlohmann::json& input) {
  auto path_arg = required_str(input, "path");
  if (!path_arg) return fail(std::move(path_arg.error()));
  auto full = confine(root, *path_arg);
  if (!full) return fail(std::move(full.error()));
  auto text = read_text_file(*full, *path_arg);
  if (!text) return fail(std::move(text.error()));

  FileToolOutput out;
  out.event_message = fmt::format("读取 {}", *path_arg);
  const std::vector<std::string_view> lines = split_text_lines(*text);
  if (lines.empty()) {
    out.result = "（空文件）";
    return out;
  }
  std::uint64_t start = json_uint_field(input, "start_line").value_or(1);
  if (start == 0) start = 1;
  // Saturating: a start near the integer limit must not wrap the window.
  const std::uint64_t window_end =
      start > std::numeric_limits<std::uint64_t>::max() - (kReadWindowLines - 1)
          ? std::numeric_limits<std::uint64_t>::max()
          : start + (kReadWindowLines - 1);
  const std::uint64_t end = json_uint_field(input, "end_line").value_or(window_end);
  const std::uint64_t count = lines.size();
  const std::uint64_t last = std::min(end, count);
  if (start > last) return fail(fmt::format("行号范围无效（文件共 {} 行）", count));

  const std::vector<std::string_view> window(lines.begin() + static_cast<std::ptrdiff_t>(start - 1),
                                             lines.begin() + static_cast<std::ptrdiff_t>(last));
  std::vector<std::string> numbered = number_lines(window, start);
  if (end < count) {
    numbered.push_back(
        fmt::format("…（文件共 {} 行，可用 start_line / end_line 读取其余部分）", count));
  }
  out.result = truncate_middle(join_lines(numbered), kReadLimitChars);
  return out;
}

Result<FileToolOutput> search_files(const fs::path& root, const nlohmann::json& input) {
  auto pattern = required_str(input, "pattern");
  if (!pattern) return fail(std::move(pattern.error()));
  // RE2 matches in linear time, so no pattern can hang the job; like the
  // documented syntax it refuses look-around and back-references. Case is
  // significant unless the pattern itself sets (?i).
  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(true);
  options.set_dot_nl(false);
  options.set_longest_match(false);
  options.set_posix_syntax(false);
  const RE2 regex(*pattern, options);
  if (!regex.ok()) return fail(Error(regex.error()).context("无效的正则表达式"));

  const std::string path_arg = json_str_field(input, "path").value_or("");
  auto start = confine(root, path_arg);
  if (!start) return fail(std::move(start.error()));

  std::vector<std::string> lines;
  bool truncated = false;
  const auto search_file = [&](const std::string& file) {
    auto text = read_text_file(file, file);
    if (!text) return;  // too large, binary or unreadable: skipped silently
    const std::string shown = display_path(root, file);
    std::uint64_t number = 0;
    for (const std::string_view line : split_text_lines(*text)) {
      ++number;
      if (!RE2::PartialMatch(line, regex)) continue;
      const std::string trimmed = trim_unicode(line);
      const std::string_view kept =
          std::string_view(trimmed).substr(0, byte_offset_of_char(trimmed, kSearchLineChars));
      lines.push_back(fmt::format("{}:{}: {}", shown, number, kept));
      if (lines.size() == kSearchLimit) {
        lines.emplace_back("…（匹配过多，已截断）");
        truncated = true;
        return;
      }
    }
  };
  WalkOptions walk;
  walk.skip_errors = true;
  const auto filter = [&](const WalkEntry& entry) { return !truncated && !is_ignored_dir(entry); };
  // The walk root is reported with its link followed, so a file named as the
  // search path is searched alone; links below it are never read.
  const auto visit = [&](const WalkEntry& entry) {
    if (!truncated && entry.type == EntryType::kFile) search_file(entry.path);
  };
  // A missing search path simply yields no match.
  static_cast<void>(walk_tree(*start, walk, filter, visit));

  FileToolOutput out;
  out.result = lines.empty() ? std::string("无匹配结果") : join_lines(lines);
  out.event_message = fmt::format("搜索 {}", *pattern);
  return out;
}

// The checks shared by the writing tools, in order: the role's permission,
// the path, confinement, and the protected top-level folders.
Result<fs::path> writable_path(const fs::path& root, const nlohmann::json& input, bool may_write,
                               std::string& path_arg) {
  if (!may_write) return fail("当前角色为只读，不能修改文件");
  auto path = required_str(input, "path");
  if (!path) return fail(std::move(path.error()));
  path_arg = std::move(*path);
  auto full = confine(root, path_arg);
  if (!full) return full;
  const std::vector<std::string> names = names_below(normalize_path(root), *full);
  if (!names.empty() && is_ignored_name(names.front())) {
    return fail(fmt::format("该目录受保护，不能写入：{}", path_arg));
  }
  return full;
}

Result<FileToolOutput> write_file(const fs::path& root, const nlohmann::json& input,
                                  bool may_write) {
  std::string path_arg;
  auto full = writable_path(root, input, may_write, path_arg);
  if (!full) return fail(std::move(full.error()));
  auto content = required_str(input, "content");
  if (!content) return fail(std::move(content.error()));

  const auto existing = entry_type_followed(*full);
  const bool existed = existing && *existing != EntryType::kMissing;
  if (auto made = make_directories(full->parent_path()); !made)
    return fail(std::move(made.error()));
  if (auto written = write_whole_file(*full, *content); !written) {
    return fail(std::move(written.error()).context(fmt::format("写入失败：{}", path_arg)));
  }
  FileToolOutput out;
  out.event_message = fmt::format("{} {}", existed ? "覆盖文件" : "创建文件", path_arg);
  out.result = fmt::format("{}（{} 行）", out.event_message, split_text_lines(*content).size());
  return out;
}

std::string lf_to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

Result<FileToolOutput> edit_file(const fs::path& root, const nlohmann::json& input,
                                 bool may_write) {
  std::string path_arg;
  auto full = writable_path(root, input, may_write, path_arg);
  if (!full) return fail(std::move(full.error()));
  auto old_text = required_str(input, "old_text");
  if (!old_text) return fail(std::move(old_text.error()));
  auto new_text = required_str(input, "new_text");
  if (!new_text) return fail(std::move(new_text.error()));
  if (old_text->empty()) return fail("old_text 不能为空");
  auto text = read_text_file(*full, path_arg);
  if (!text) return fail(std::move(text.error()));

  // Models write LF; a CRLF file would otherwise never match a multi-line edit.
  std::string old_used = *old_text;
  std::string new_used = *new_text;
  if (text->find(old_used) == std::string::npos && text->find("\r\n") != std::string::npos &&
      old_used.find('\r') == std::string::npos) {
    old_used = lf_to_crlf(old_used);
    if (new_used.find('\r') == std::string::npos) new_used = lf_to_crlf(new_used);
  }

  std::size_t count = 0;
  std::size_t first = std::string::npos;
  for (std::size_t at = text->find(old_used); at != std::string::npos;
       at = text->find(old_used, at + old_used.size())) {
    if (count == 0) first = at;
    ++count;
  }
  if (count == 0) {
    return fail(fmt::format("在 {} 中未找到 old_text，请先读取文件确认当前内容", path_arg));
  }
  if (count > 1) {
    return fail(
        fmt::format("old_text 在 {} 中出现了 {} 次，请提供更多上下文使其唯一", path_arg, count));
  }
  text->replace(first, old_used.size(), new_used);
  if (auto written = write_whole_file(*full, *text); !written) {
    return fail(std::move(written.error()).context(fmt::format("写入失败：{}", path_arg)));
  }
  FileToolOutput out;
  out.event_message = fmt::format("编辑文件 {}", path_arg);
  out.result = fmt::format("已{}", out.event_message);
  return out;
}

}  // namespace

std::optional<std::string> json_str_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string display_path(const fs::path& root, const fs::path& full) {
  const std::string normal_root = normalize_path(root).native();
  const std::string normal_full = normalize_path(full).native();
  std::string shown;
  if (normal_full == normal_root) {
    shown = "";
  } else if (is_within(normal_root, normal_full)) {
    shown = normal_full.substr(normal_root == "/" ? 1 : normal_root.size() + 1);
  } else {
    shown = full.native();
  }
  shown = utf8_lossy(shown);
  std::replace(shown.begin(), shown.end(), '\\', '/');
  return shown;
}

Result<FileToolOutput> run_file_tool(const fs::path& root, std::string_view tool,
                                     const nlohmann::json& input, bool may_write) {
  if (tool == "list_files") return list_files(root, input);
  if (tool == "read_file") return read_file(root, input);
  if (tool == "search_files") return search_files(root, input);
  if (tool == "write_file") return write_file(root, input, may_write);
  if (tool == "edit_file") return edit_file(root, input, may_write);
  return fail(fmt::format("未知的文件工具：{}", tool));
}

Result<FileToolOutput> FileToolJob::operator()() const {
  return run_file_tool(root, tool, input, may_write);
}

FileToolJob file_tool_job(fs::path root, std::string tool, nlohmann::json input, bool may_write) {
  return FileToolJob{std::move(root), std::move(tool), std::move(input), may_write};
}

}  // namespace korvale
