#pragma once
// Preparing a task's baseline and working copy, and removing task folders.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace korvale {

// Copies the project into `<task>/base` and, when `isolated`, into
// `<task>/workspace` with links to the project's dependency folders. Returns
// the workspace path: the working copy, or the project itself when not
// isolated. Each copy is made under its name with ".preparing" added (started
// afresh when a killed preparation left one) and renamed to its own name once
// every copy is whole, so `base` and `workspace` never name a part of the
// project; a `base` or `workspace` that holds anything already fails the
// rename. A project path that leads elsewhere than when it was added is
// refused first (check_project_path). Cleans nothing up on failure (the
// caller removes the task folder).
[[nodiscard]] Result<std::filesystem::path> prepare_workspace(
    const std::filesystem::path& project, const std::filesystem::path& task_folder, bool isolated);

// Before a task whose workspace path was never stored is prepared: a task
// folder that holds anything but the unfinished copies a killed preparation
// left (finished copies whose path the store never got, a folder an older
// database knew) is renamed aside to `<id>.kept-<n>`, the first free n, which
// goes only with the task (RetiredTaskDirs); returns that name. Nothing when there is no folder or
// it holds only unfinished copies. Fails with "创建基线快照失败" over the OS error.
[[nodiscard]] Result<std::optional<std::filesystem::path>> set_aside_unprepared_task_dir(
    const std::filesystem::path& task_folder);

// Removes a task folder: unlinks its dependency links, renames it out of the
// way to `<id>.removing` (so it vanishes as a whole or not at all), then deletes
// that. Success when the folder does not exist; leftovers of earlier removals
// are swept first.
[[nodiscard]] Result<void> remove_task_dir(const std::filesystem::path& task_folder);

// The first half of remove_task_dir: unlinks the dependency links and renames
// the folder to `<id>.removing` (deleting an older leftover of that name
// first), so the task folder is gone at once, and marks the renamed folder as
// the program's own leftover, which a sweep may delete. Returns the renamed
// folder, or nothing when there was no task folder. Errors as remove_task_dir.
[[nodiscard]] Result<std::optional<std::filesystem::path>> retire_task_dir(
    const std::filesystem::path& task_folder);

// Deletes `retired` (a folder retire_task_dir renamed away) on the one
// background remover thread, then sweeps the leftovers beside it. Returns at
// once; a failure is left for the next sweep.
void remove_retired_in_background(std::filesystem::path retired);

// The folders of tasks whose rows are about to go (a task deleted, a project
// removed): each task folder and its `<id>.kept-<n>` copies are renamed away
// as retire_task_dir does, but stay out of every sweep until `commit` hands
// them to the background remover. Until then the rows still name the tasks:
// when the object goes without a commit (the rows could not be deleted), every
// folder takes its own name back, and a process killed before the commit gets
// them back at its next start (restore_open_task_leftovers).
class RetiredTaskDirs {
 public:
  RetiredTaskDirs() = default;
  RetiredTaskDirs(const RetiredTaskDirs&) = delete;
  RetiredTaskDirs& operator=(const RetiredTaskDirs&) = delete;
  ~RetiredTaskDirs();

  // Renames the task folder and its kept copies away. A failure leaves what
  // was renamed before it in the object. Errors as retire_task_dir.
  [[nodiscard]] Result<void> retire(const std::filesystem::path& task_folder);

  // Leaves the deletion of every renamed folder to the background remover.
  void commit();

 private:
  std::vector<std::filesystem::path> retired_;
};

// At start-up, before anything uses the tasks: a removal killed after it
// renamed the folders of tasks whose rows it never deleted left them as
// `<id>.removing` (and `<id>.kept-<n>.removing`), marked; those of
// `open_task_ids` (tasks not yet applied or discarded) take their own names
// back, so each such task keeps its baseline and working copy. Returns the
// folders given back; a leftover that cannot take its name back loses its
// mark, so no sweep deletes it, and is returned in `kept`.
struct RestoredLeftovers {
  std::vector<std::filesystem::path> restored;
  std::vector<std::filesystem::path> kept;
};
RestoredLeftovers restore_open_task_leftovers(const std::filesystem::path& tasks_folder,
                                              const std::vector<std::string>& open_task_ids);

// Queues a sweep of the removal leftovers in `tasks_folder` on the background
// remover thread. A sweep deletes only folders the program itself renamed
// away and marked: names of the form `task_<32 hex digits>.removing` (or
// `….kept-<n>.removing`) that hold the program's removal mark; anything else,
// however it is named, stays.
void sweep_leftovers_in_background(std::filesystem::path tasks_folder);

// The names of the entries in the data folder's `tasks`, in byte order, that
// are neither the folder of one of `task_ids` nor a removal leftover a sweep
// deletes: what the program keeps because nothing says it is its own to
// delete.
std::vector<std::string> unowned_task_entries(const std::filesystem::path& data_dir,
                                              const std::vector<std::string>& task_ids);

// Waits until the background remover has nothing queued or running.
void wait_for_background_removals();

// Removes the task folders of `task_ids` in order; stops at the first failure.
[[nodiscard]] Result<void> remove_task_dirs(const std::filesystem::path& data_dir,
                                            const std::vector<std::string>& task_ids);

}  // namespace korvale
