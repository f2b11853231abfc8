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
// nothing deletes; returns that name. Nothing when there is no folder or it
// holds only unfinished copies. Fails with "创建基线快照失败" over the OS error.
[[nodiscard]] Result<std::optional<std::filesystem::path>> set_aside_unprepared_task_dir(
    const std::filesystem::path& task_folder);

// Removes a task folder: unlinks its dependency links, renames it out of the
// way to `<id>.removing` (so it vanishes as a whole or not at all), then deletes
// that. Success when the folder does not exist; leftovers of earlier removals
// are swept first.
[[nodiscard]] Result<void> remove_task_dir(const std::filesystem::path& task_folder);

// The first half of remove_task_dir: unlinks the dependency links and renames
// the folder to `<id>.removing` (deleting an older leftover of that name
// first), so the task folder is gone at once. Returns the renamed folder, or
// nothing when there was no task folder. Errors as remove_task_dir.
[[nodiscard]] Result<std::optional<std::filesystem::path>> retire_task_dir(
    const std::filesystem::path& task_folder);

// Deletes `retired` (a folder retire_task_dir renamed away) on the one
// background remover thread, then sweeps the leftovers beside it. Returns at
// once; a failure is left for the next sweep.
void remove_retired_in_background(std::filesystem::path retired);

// Queues a sweep of the removal leftovers in `tasks_folder` (the folders
// `<task id>.removing` a process killed while removing left behind) on the
// background remover thread.
void sweep_leftovers_in_background(std::filesystem::path tasks_folder);

// The names of the entries in the data folder's `tasks`, in byte order, that
// are neither the folder of one of `task_ids` nor a removal leftover
// (`<task id>.removing`, a folder): what the program keeps because nothing says
// it is its own to delete.
std::vector<std::string> unowned_task_entries(const std::filesystem::path& data_dir,
                                              const std::vector<std::string>& task_ids);

// Waits until the background remover has nothing queued or running.
void wait_for_background_removals();

// Removes the task folders of `task_ids` in order; stops at the first failure.
[[nodiscard]] Result<void> remove_task_dirs(const std::filesystem::path& data_dir,
                                            const std::vector<std::string>& task_ids);

}  // namespace korvale
