#include "workspace/paths.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"

namespace korvale {
namespace {

// True when `candidate` is `root` or lies below it, compared component by
// component on normalised text (so "/work2" is not inside "/work").
bool is_within(const std::string& root, const std::string& candidate) {
  if (candidate == root) return true;
  if (root == "/") return candidate.starts_with('/');
  return candidate.size() > root.size() && candidate.starts_with(root) &&
         candidate[root.size()] == '/';
}

Result<std::filesystem::path> confine(const std::filesystem::path& root, std::string_view text,
                                      std::string_view shown) {
  const std::filesystem::path relative{std::string(text)};
  const std::filesystem::path candidate =
      normalize_path(text.starts_with('/') ? relative : root / relative);
  const std::filesystem::path normal_root = normalize_path(root);
  if (!is_within(normal_root.native(), candidate.native())) {
    return fail(fmt::format("路径超出工作区范围：{}", shown));
  }
  return candidate;
}

}  // namespace

bool is_ignored_name(std::string_view name) {
  return std::find(kIgnoredDirNames.begin(), kIgnoredDirNames.end(), name) !=
         kIgnoredDirNames.end();
}

bool is_ignored_dir(const WalkEntry& entry) {
  // A name that is not valid UTF-8 never equals a listed name, so no separate test.
  return entry.depth >= 1 && entry.type == EntryType::kDirectory && is_ignored_name(entry.name());
}

Result<std::filesystem::path> task_dir(const std::filesystem::path& data_dir,
                                       std::string_view task_id) {
  const bool valid = !task_id.empty() && std::all_of(task_id.begin(), task_id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!valid) return fail("无效的任务 ID");
  return data_dir / "tasks" / std::string(task_id);
}

std::filesystem::path normalize_path(const std::filesystem::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Above the root there is nothing to cancel; a relative path keeps its
      // leading ".." so that the caller's containment test refuses it.
      if (!names.empty() && names.back() != "..") {
        names.pop_back();
      } else if (!path.has_root_directory()) {
        names.push_back(name);
      }
      continue;
    }
    names.push_back(name);
  }
  std::string out = path.has_root_directory() ? "/" : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  if (out.empty()) return std::filesystem::path(".");
  return std::filesystem::path(std::move(out));
}

Result<std::filesystem::path> resolve_in_root(const std::filesystem::path& root,
                                              std::string_view text) {
  const std::string trimmed = trim_unicode(text);
  return confine(root, trimmed.empty() ? std::string_view(".") : std::string_view(trimmed),
                 trimmed);
}

Result<std::filesystem::path> confine_key_in_root(const std::filesystem::path& root,
                                                  std::string_view key) {
  auto target = confine(root, key, key);
  if (!target) return target;
  if (key.empty() || *target == normalize_path(root)) {
    return fail(fmt::format("路径超出工作区范围：{}", key));
  }
  return target;
}

}  // namespace korvale
