/*
 * Reads and writes rows of the projects table through row_to_project, holding the database lock
 * for one statement at a time. get_project turns a missing id into "项目不存在", while
 * find_project_by_path returns an empty optional instead.
 */
#include "db/project_store.h"

#include "db/row_mappers.h"
#include "db/statement.h"

namespace korvale {

Result<Project> get_project(const Database& db, std::string_view id) {
  auto lock = db.lock();
  auto project =
      sql::query_first(lock.handle(), "SELECT * FROM projects WHERE id = ?1", {id}, row_to_project);
  if (!project) return std::unexpected(project.error());
  if (!*project) return fail("项目不存在");
  return std::move(**project);
}

Result<std::optional<Project>> find_project_by_path(const Database& db, std::string_view path) {
  auto lock = db.lock();
  return sql::query_first(lock.handle(), "SELECT * FROM projects WHERE path = ?1", {path},
                          row_to_project);
}

Result<std::vector<Project>> load_projects(const Database& db) {
  auto lock = db.lock();
  return sql::query_all(lock.handle(), "SELECT * FROM projects ORDER BY created_at DESC", {},
                        row_to_project);
}

Result<void> insert_project(const Database& db, const Project& project) {
  auto lock = db.lock();
  // git is stored as the integer 1 or 0. A second project with the same path fails on the UNIQUE
  // constraint.
  return sql::execute(lock.handle(),
                      "INSERT INTO projects (id, name, path, stack, git, created_at) VALUES (?1, "
                      "?2, ?3, ?4, ?5, ?6)",
                      {project.id, project.name, project.path, project.stack,
                       std::int64_t{project.git ? 1 : 0}, project.created_at});
}

Result<void> delete_project_row(const Database& db, std::string_view id) {
  auto lock = db.lock();
  // With foreign keys on, the delete cascades to the project's tasks and through them to their run
  // events and approvals.
  return sql::execute(lock.handle(), "DELETE FROM projects WHERE id = ?1", {id});
}

}  // namespace korvale
