#pragma once
// Preparing a task's baseline and working copy, and removing task folders.

#include <filesystem>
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

// Removes the task folders of `task_ids` in order; stops at the first failure.
[[nodiscard]] Result<void> remove_task_dirs(const std::filesystem::path& data_dir,
                                            const std::vector<std::string>& task_ids);

}  // namespace korvale
