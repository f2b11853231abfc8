/*
 * Reads and appends a task's run events. insert_run_event builds the record with new_run_event,
 * then takes the database lock and writes it through insert_run_event_row, so the returned event
 * has the stored id and timestamp. Callers already inside a lock or transaction call the lower two
 * directly.
 */
#include "db/run_event_store.h"

#include "db/ids.h"
#include "db/row_mappers.h"
#include "db/statement.h"

namespace korvale {

// rowid breaks ties between equal created_at texts, keeping insertion order; the select list is
// the one row_to_run_event reads by position.
Result<std::vector<RunEvent>> load_task_events(const Database& db, std::string_view task_id) {
  auto lock = db.lock();
  return sql::query_all(lock.handle(),
                        "SELECT id, task_id, kind, message, detail, created_at FROM run_events "
                        "WHERE task_id = ?1 ORDER BY created_at, rowid",
                        {task_id}, row_to_run_event);
}

Result<RunEvent> insert_run_event(const Database& db, std::string_view task_id,
                                  std::string_view kind, std::string_view message,
                                  const std::optional<std::string>& detail) {
  RunEvent event = new_run_event(task_id, kind, message, detail);
  auto lock = db.lock();
  if (auto inserted = insert_run_event_row(lock.handle(), event); !inserted) {
    return std::unexpected(inserted.error());
  }
  return event;
}

RunEvent new_run_event(std::string_view task_id, std::string_view kind, std::string_view message,
                       const std::optional<std::string>& detail) {
  return RunEvent{.id = new_id("evt"),
                  .task_id = std::string(task_id),
                  .kind = std::string(kind),
                  .message = std::string(message),
                  .detail = detail,
                  .created_at = now_rfc3339()};
}

Result<void> insert_run_event_row(sqlite3* db, const RunEvent& event) {
  return sql::execute(
      db,
      "INSERT INTO run_events (id, task_id, kind, message, detail, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {event.id, event.task_id, event.kind, event.message, event.detail, event.created_at});
}

}  // namespace korvale
