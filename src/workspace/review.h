#pragma once
// The review jobs: applying a task's changes to its project, discarding them,
// and the copies beneath both.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
// a key outside the root or a link on the way fails before anything is written,
// unless `replace_links`: then a link at a target, or where a folder on the way
// should be, is replaced by the file or a real folder (the link goes, its
// target is never written). A file on the way to a target that the changes do
// not delete, or a folder where a file goes that they do not empty, fails
// before anything is written too, under the copy's context with the system's
// text ("Not a directory", "Is a directory"). Each file is written beside its
// target under `temp_file_name` and renamed over it, so a project file is
// always whole, old or new; every folder is reached from the project root
// without following a link. An entry whose type changed: a file to delete
// where a folder stands is gone already (the folder stays); a folder where a
// file goes that the changes empty (they delete files below it) is removed
// first, unless it holds anything else: then the call fails before the first
// write, under the copy's context ("文件夹中有任务未改动的内容：{}"), and the
// folder stays. Only regular
// files are ever opened for reading. Every failure names the change's path,
// under "写入文件失败：{}" for a copy (making its folders included) and
// "删除文件失败：{}" for a deletion. With a `mark` path, that file is made
// right before the first change to the project (a folder, a temp file, a
// deletion), and removed again when the call fails having changed nothing
// there: it exists only while the project may hold part of the changes.
[[nodiscard]] Result<void> apply_changes(const std::filesystem::path& workspace_root,
                                         const std::filesystem::path& project_root,
                                         const std::vector<FileChange>& changes,
                                         std::string_view task_id = {}, bool replace_links = false,
                                         const std::filesystem::path& mark = {});

// Whose a project folder is that stands where the baseline has a file.
enum class ReplacedFolders {
  kTasks,    // the task's with all it holds: only the task wrote the project
  kChecked,  // it may hold the user's entries: only the changes' files may go
};

// Undoes the changes in `project_root` from `base_root`: "added" removes the
// file, anything else copies the baseline's back; all removals come first, so
// the room the task's files took is free before anything is copied. Written
// like apply_changes with `replace_links`, so a link the task left where the
// baseline has a file or a folder never stops a restore; failures name the
// path under "恢复文件失败：{}". A folder where the baseline has a file goes: with
// kTasks with everything in it (a link is removed, never followed); with
// kChecked when it holds nothing but files the changes remove (those the task
// added) and folders, failing the call as in apply_changes otherwise.
[[nodiscard]] Result<void> restore_changes(const std::filesystem::path& base_root,
                                           const std::filesystem::path& project_root,
                                           const std::vector<FileChange>& changes,
                                           std::string_view task_id = {},
                                           ReplacedFolders folders = ReplacedFolders::kTasks);

// The name under which a job of task `task_id` writes the project file `leaf`
// before renaming it into place: ".korvale-<task id>-<16 hex digits>.tmp", the
// same for the same file each time, so the next job of the task finds and
// removes what a killed job left.
std::string temp_file_name(std::string_view task_id, std::string_view leaf);

// True when `leaf` is a name temp_file_name gives for the task.
bool is_temp_file_name(std::string_view task_id, std::string_view leaf);

// True when an apply of the task whose baseline is `base` started writing the
// project and did not finish (the process was killed midway, or the apply
// failed after its first change): the project may hold part of its changes.
// An apply refused before it changed anything leaves this false.
bool apply_was_interrupted(const std::filesystem::path& base);

// The project half of the apply job: in isolated mode refuses conflicts
// ("CONFLICT:" and the paths, one per line) unless forced and copies the
// changes into the project; a project folder that is not there fails with
// "项目目录不存在：{}" and its path first. After an apply of the same task that
// stopped partway, files the project already holds in the task's version are
// no conflict and are not written again. Leaves the task folder. Returns the
// number of changed files. A project path that leads elsewhere than when it
// was added is refused first (check_project_path).
[[nodiscard]] Result<std::uint64_t> apply_to_project(const std::filesystem::path& base,
                                                     const std::filesystem::path& workspace,
                                                     const std::filesystem::path& project,
                                                     std::string_view task_id, bool direct,
                                                     bool force);

// The project half of the discard job: in direct mode restores the project's
// changed files from the baseline; in isolated mode the project was not
// touched, unless an apply was killed midway: then its temp files go, and what
// it wrote is taken back where the user has not changed it since: a file the
// project holds in the task's version gets the baseline's again (one the task
// added is removed, with the folders made for it that are left empty) and one
// the task deleted comes back, also where the task put a folder in its place.
// Leaves the task folder. Returns the number of
// files restored or taken back (0 without paths). Before it writes the
// project, a project path that leads elsewhere than when it was added is
// refused (check_project_path).
[[nodiscard]] Result<std::uint64_t> discard_in_project(std::string_view task_id,
                                                       const std::optional<WorkspacePaths>& paths,
                                                       bool direct);

// The whole apply job: apply_to_project, then the removal of the task folder.
// Returns the number of changed files.
[[nodiscard]] Result<std::uint64_t> apply_workspace(std::filesystem::path base,
                                                    std::filesystem::path workspace,
                                                    std::filesystem::path project,
                                                    std::filesystem::path data_dir,
                                                    std::string task_id, bool direct, bool force);

// The whole discard job: discard_in_project, then the removal of the task
// folder. Returns discard_in_project's count.
[[nodiscard]] Result<std::uint64_t> discard_workspace(std::filesystem::path data_dir,
                                                      std::string task_id,
                                                      std::optional<WorkspacePaths> paths,
                                                      bool direct);

}  // namespace korvale
