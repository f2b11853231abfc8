#pragma once
// Whether a project's path still leads to the folder it named when the
// project was added.

#include <filesystem>

#include "common/error.h"

namespace korvale {

// A project's path is stored with every link resolved, so a symbolic link on
// it now (the folder, or one above it, swapped for a link since) may lead
// anywhere on the disk: nothing is read or written through such a path.
// Fails with "项目路径已指向别处（路径上出现了符号链接）：{}" naming the path. A
// folder re-created at the same path is still the project; a path that does
// not exist (or cannot be looked at) passes, for the caller's own checks.
[[nodiscard]] Result<void> check_project_path(const std::filesystem::path& project);

// The error check_project_path gives for `project`.
[[nodiscard]] Error project_path_moved(const std::filesystem::path& project);

}  // namespace korvale
