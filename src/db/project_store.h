#pragma once
// Store operations on projects.

#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/database.h"
#include "db/records.h"

namespace korvale {

// The project, or "项目不存在".
[[nodiscard]] Result<Project> get_project(const Database& db, std::string_view id);
// The project whose stored path is exactly `path`, if any.
[[nodiscard]] Result<std::optional<Project>> find_project_by_path(const Database& db,
                                                                  std::string_view path);
// Every project, newest first.
[[nodiscard]] Result<std::vector<Project>> load_projects(const Database& db);
// Inserts the project as given (`available` is not stored).
[[nodiscard]] Result<void> insert_project(const Database& db, const Project& project);
// Deletes the project with its tasks, run events and approvals.
[[nodiscard]] Result<void> delete_project_row(const Database& db, std::string_view id);

}  // namespace korvale
