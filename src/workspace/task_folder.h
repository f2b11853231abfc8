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
// isolated. Cleans nothing up on failure (the caller removes the task folder).
[[nodiscard]] Result<std::filesystem::path> prepare_workspace(
    const std::filesystem::path& project, const std::filesystem::path& task_folder, bool isolated);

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

// Queues a sweep of the `*.removing` leftovers in `tasks_folder` (what a process
// killed while removing left behind) on the background remover thread.
void sweep_leftovers_in_background(std::filesystem::path tasks_folder);

// Renames every task folder in the data folder's `tasks` whose name is none of
// `task_ids` to `<name>.removing`, for the sweep of leftovers to delete: a
// folder whose task row is gone belongs to no task. Best effort; what resists
// is tried again at the next start.
void retire_orphaned_task_dirs(const std::filesystem::path& data_dir,
                               const std::vector<std::string>& task_ids);

// Waits until the background remover has nothing queued or running.
void wait_for_background_removals();

// Removes the task folders of `task_ids` in order; stops at the first failure.
[[nodiscard]] Result<void> remove_task_dirs(const std::filesystem::path& data_dir,
                                            const std::vector<std::string>& task_ids);

}  // namespace korvale
