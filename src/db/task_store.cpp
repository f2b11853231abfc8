/*
 * Reads and writes rows of the tasks table through the sql helpers, with each function holding the
 * Database lock around its own work. Conversations are kept as compact JSON text in messages_json.
 * Saving and inserting serialize the JSON before the lock is taken, and loading reads the text
 * under the lock and parses it afterwards. Every status change goes through write_task_status,
 * which stamps updated_at and, for a terminal status, completed_at. update_task_status_with_event
 * pairs that write with a run-event insert on the same locked handle inside one write transaction.
 * Failures come back as Result errors, not exceptions.
 */
#include "db/task_store.h"

#include "common/json_reader.h"
#include "db/ids.h"
#include "db/row_mappers.h"
#include "db/run_event_store.h"
#include "db/statement.h"

namespace korvale {
namespace {

// Compact text of a JSON value; fails with the writer's message instead of
// throwing when a string in it is not valid UTF-8.
Result<std::string> compact_text(const nlohmann::json& value) {
  // dump throws when a string holds invalid UTF-8; catching it here turns that into a Result
  // error, so callers never see an exception.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

// The status update of update_task_status, inside the caller's lock or
// transaction.
Result<void> write_task_status(sqlite3* db, std::string_view id, std::string_view status) {
  // Bound as the integer 0 or 1 so that the SQL CASE can test ?4 directly. For example, a terminal
  // status gives 1, so completed_at takes the same timestamp as updated_at. A non-terminal status
  // gives 0, which leaves any earlier completed_at in place rather than clearing it.
  const std::int64_t terminal = is_terminal_task_status(status) ? 1 : 0;
  // One timestamp is bound once as ?3, so updated_at and completed_at can never differ by the time
  // between two clock reads.
  const std::string now = now_rfc3339();
  return sql::execute(db,
                      "UPDATE tasks SET status = ?2, updated_at = ?3, completed_at = CASE WHEN ?4 "
                      "THEN ?3 ELSE completed_at END WHERE id = ?1",
                      {id, status, now, terminal});
}

}  // namespace

Result<Task> get_task(const Database& db, std::string_view id) {
  auto lock = db.lock();
  auto task =
      sql::query_first(lock.handle(), "SELECT * FROM tasks WHERE id = ?1", {id}, row_to_task);
  // query_first yields Result<optional<Task>>: the outer error is a SQLite failure, while an empty
  // optional means no row has this id.
  if (!task) return std::unexpected(task.error());
  // An unknown id is reported with this fixed message rather than SQLite's text.
  if (!*task) return fail("任务不存在");
  return std::move(**task);
}

Result<bool> task_exists(const Database& db, std::string_view id) {
  auto lock = db.lock();
  // Only the id column is read, so no full Task is mapped just to test presence.
  auto found = sql::query_first(lock.handle(), "SELECT id FROM tasks WHERE id = ?1", {id},
                                [](sqlite3_stmt* row) { return row_to_text(row, "id"); });
  if (!found) return std::unexpected(found.error());
  // An unknown id is a success holding false; only a query failure is an error.
  return found->has_value();
}

Result<std::vector<Task>> load_tasks(const Database& db) {
  auto lock = db.lock();
  // Newest first holds only as far as the text order of created_at matches time order.
  return sql::query_all(lock.handle(), "SELECT * FROM tasks ORDER BY created_at DESC", {},
                        row_to_task);
}

Result<std::vector<std::string>> load_task_ids(const Database& db) {
  auto lock = db.lock();
  return sql::query_all(lock.handle(), "SELECT id FROM tasks", {},
                        [](sqlite3_stmt* row) { return row_to_text(row, "id"); });
}

Result<std::vector<std::string>> load_open_task_ids(const Database& db) {
  auto lock = db.lock();
  // Open here means any status other than the two literals in this query; is_terminal_task_status
  // is not consulted.
  return sql::query_all(lock.handle(),
                        "SELECT id FROM tasks WHERE status NOT IN ('applied', 'discarded')", {},
                        [](sqlite3_stmt* row) { return row_to_text(row, "id"); });
}

Result<std::vector<Task>> load_project_tasks(const Database& db, std::string_view project_id) {
  auto lock = db.lock();
  // No ORDER BY, so rows come in whatever order SQLite returns them.
  return sql::query_all(lock.handle(), "SELECT * FROM tasks WHERE project_id = ?1", {project_id},
                        row_to_task);
}

Result<nlohmann::json> load_task_messages(const Database& db, std::string_view task_id) {
  // Declared outside the block so the query result outlives the lock scope that fills it.
  Result<std::optional<std::string>> text;
  {
    auto lock = db.lock();
    text =
        sql::query_first(lock.handle(), "SELECT messages_json FROM tasks WHERE id = ?1", {task_id},
                         [](sqlite3_stmt* row) { return row_to_text(row, "messages_json"); });
  }
  // Parsed after the lock is released: a long conversation never holds it up.
  if (!text) return std::unexpected(text.error());
  // An empty optional means no row matched task_id; this is the message the header promises.
  if (!*text) return fail("Query returned no rows");
  // nlohmann would skip a leading UTF-8 byte-order mark, which is not JSON.
  if ((*text)->starts_with("\xEF\xBB\xBF")) {
    return fail(
        "parse error at line 1, column 1: syntax error while parsing value - unexpected "
        "byte-order mark");
  }
  // A stored conversation holds each model answer's content one level deeper
  // than the answer did, so an answer read at the limit must still load.
  return read_json(**text, kJsonNestingLimit + 1);
}

Result<void> save_task_messages(const Database& db, std::string_view task_id,
                                const nlohmann::json& messages) {
  // Serialized before the lock is taken, so a bad string fails without locking and the dump cost
  // stays outside the locked section.
  auto text = compact_text(messages);
  if (!text) return std::unexpected(text.error());
  // The timestamp is taken before locking for the same reason: the lock covers the statement only.
  const std::string now = now_rfc3339();
  auto lock = db.lock();
  return sql::execute(lock.handle(),
                      "UPDATE tasks SET messages_json = ?2, updated_at = ?3 WHERE id = ?1",
                      {task_id, *text, now});
}

// Every column, the timestamps included, comes from the Task as given; nothing is stamped here.
Result<void> insert_task(const Database& db, const Task& task, const nlohmann::json& messages) {
  auto text = compact_text(messages);
  if (!text) return std::unexpected(text.error());
  auto lock = db.lock();
  return sql::execute(
      lock.handle(),
      "INSERT INTO tasks (id, title, description, project_id, role_id, role_version, provider_id, "
      "model, effort, status, workspace_mode, workspace_path, messages_json, created_at, "
      "updated_at, completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "?14, ?15, ?16)",
      {task.id, task.title, task.description, task.project_id, task.role_id, task.role_version,
       task.provider_id, task.model, task.effort, task.status, task.workspace_mode,
       task.workspace_path, *text, task.created_at, task.updated_at, task.completed_at});
}

Result<void> update_task_status(const Database& db, std::string_view id, std::string_view status) {
  auto lock = db.lock();
  // Shares write_task_status with the transactional path, so both set the timestamps the same way.
  return write_task_status(lock.handle(), id, status);
}

Result<void> update_task_status_with_event(const Database& db, std::string_view id,
                                           std::string_view status, const RunEvent& event) {
  auto lock = db.lock();
  sqlite3* handle = lock.handle();
  // On a full disk it is the commit that fails: the write-ahead log cannot grow.
  return sql::in_write_transaction(handle, [&]() -> Result<void> {
    // The event goes in first; if its insert fails, the lambda returns that error and the status
    // write is never attempted.
    if (auto inserted = insert_run_event_row(handle, event); !inserted) return inserted;
    return write_task_status(handle, id, status);
  });
}

Result<void> update_task_role(const Database& db, std::string_view id, std::string_view role_id,
                              std::int64_t role_version) {
  // As in every updater here, now is read before locking to keep the locked section down to the
  // statement.
  const std::string now = now_rfc3339();
  auto lock = db.lock();
  return sql::execute(
      lock.handle(),
      "UPDATE tasks SET role_id = ?2, role_version = ?3, updated_at = ?4 WHERE id = ?1",
      {id, role_id, role_version, now});
}

Result<void> update_task_model_effort(const Database& db, std::string_view id,
                                      std::string_view model, std::string_view effort) {
  const std::string now = now_rfc3339();
  auto lock = db.lock();
  return sql::execute(lock.handle(),
                      "UPDATE tasks SET model = ?2, effort = ?3, updated_at = ?4 WHERE id = ?1",
                      {id, model, effort, now});
}

Result<void> update_task_workspace(const Database& db, std::string_view id,
                                   std::string_view workspace_path) {
  const std::string now = now_rfc3339();
  auto lock = db.lock();
  return sql::execute(lock.handle(),
                      "UPDATE tasks SET workspace_path = ?2, updated_at = ?3 WHERE id = ?1",
                      {id, workspace_path, now});
}

Result<void> delete_task_row(const Database& db, std::string_view id) {
  auto lock = db.lock();
  // Deletes only from tasks here; whatever else goes with the row depends on the schema.
  return sql::execute(lock.handle(), "DELETE FROM tasks WHERE id = ?1", {id});
}

}  // namespace korvale
