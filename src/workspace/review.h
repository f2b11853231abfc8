#pragma once
// The review jobs: applying a task's changes to its project, discarding them,
// and the copies beneath both.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "db/database.h"
#include "db/records.h"
#include "workspace/changes.h"

namespace korvale {

// A task's three folders.
struct WorkspacePaths {
  std::filesystem::path base;       // the task folder's baseline copy
  std::filesystem::path workspace;  // the stored workspace path
  std::filesystem::path project;    // the project folder
  bool operator==(const WorkspacePaths&) const = default;
};

// The task's folders from its record and its project's ("无效的任务 ID",
// "任务尚未创建工作区", "项目不存在"). No file-system access.
[[nodiscard]] Result<WorkspacePaths> resolve_workspace_paths(const Database& db,
                                                             const std::filesystem::path& data_dir,
                                                             const Task& task);

// Writes the changes from `workspace_root` into `project_root`: "deleted"
// removes the file, anything else copies it. Every target is checked first:
// a key outside the root or a link on the way fails before anything is written.
[[nodiscard]] Result<void> apply_changes(const std::filesystem::path& workspace_root,
                                         const std::filesystem::path& project_root,
                                         const std::vector<FileChange>& changes);

// Undoes the changes in `project_root` from `base_root`: "added" removes the
// file, anything else copies the baseline's back. Checked like apply_changes.
[[nodiscard]] Result<void> restore_changes(const std::filesystem::path& base_root,
                                           const std::filesystem::path& project_root,
                                           const std::vector<FileChange>& changes);

// The apply job: in isolated mode refuses conflicts ("CONFLICT:" and the paths,
// one per line) unless forced and copies the changes into the project; in both
// modes then removes the task folder. Returns the number of changed files.
[[nodiscard]] Result<std::uint64_t> apply_workspace(std::filesystem::path base,
                                                    std::filesystem::path workspace,
                                                    std::filesystem::path project,
                                                    std::filesystem::path data_dir,
                                                    std::string task_id, bool direct, bool force);

// The discard job: in direct mode restores the project's changed files from
// the baseline, then removes the task folder. Returns the number restored (0 in
// isolated mode or without paths).
[[nodiscard]] Result<std::uint64_t> discard_workspace(std::filesystem::path data_dir,
                                                      std::string task_id,
                                                      std::optional<WorkspacePaths> paths,
                                                      bool direct);

}  // namespace korvale
