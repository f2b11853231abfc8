#pragma once
// Task folder paths, the ignore list and the confinement of relative paths to a
// root. Everything here is pure path computation, without file-system access.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/file_ops.h"

namespace korvale {

// Folder names never listed, copied, compared, searched or written (exact match).
inline constexpr std::array<std::string_view, 14> kIgnoredDirNames = {
    "out",   ".git",   "dist",   "venv",   "build",    ".venv",       ".next",
    ".nuxt", "target", ".turbo", ".cache", "coverage", "__pycache__", "node_modules"};

// Dependency folders linked (not copied) into an isolated working copy, in order.
inline constexpr std::array<std::string_view, 3> kLinkedDependencyDirs = {"node_modules", ".venv",
                                                                          "venv"};

// True when `name` is exactly one of the ignore list's names.
bool is_ignored_name(std::string_view name);

// The walk filter: true for a real folder (not a link) below the root whose name
// is on the ignore list; such a folder is neither reported nor entered.
bool is_ignored_dir(const WalkEntry& entry);

// The task folder `<data_dir>/tasks/<task_id>`; fails with "无效的任务 ID" unless
// the id is non-empty ASCII letters, digits and "_". Creates nothing.
[[nodiscard]] Result<std::filesystem::path> task_dir(const std::filesystem::path& data_dir,
                                                     std::string_view task_id);

// Lexical normalisation: drops "." components, lets ".." cancel the previous
// name (never climbing above "/"), removes a trailing separator.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// The absolute normalised path that `text` (trimmed of Unicode white space;
// empty means the root) names inside `root`, or "路径超出工作区范围：{}" with the
// trimmed text. Lexical only: links are not resolved.
[[nodiscard]] Result<std::filesystem::path> resolve_in_root(const std::filesystem::path& root,
                                                            std::string_view text);

// As `resolve_in_root`, for an exact listing key: no trimming, the name is taken
// byte for byte; an empty key or one that names the root itself is refused.
[[nodiscard]] Result<std::filesystem::path> confine_key_in_root(const std::filesystem::path& root,
                                                                std::string_view key);

}  // namespace korvale
