/*
 * Reads and writes rows of the approvals table, mapping each row through row_to_approval. Each
 * operation holds the database lock for its own statement only. A lookup by id turns an empty
 * result into the error "审批请求不存在", while the list queries return vectors that may be empty.
 * update_approval_status writes the new status with a fresh timestamp, gives the lock back and
 * then re-reads through get_approval, so the caller gets the row as stored.
 */
#include "db/approval_store.h"

#include "db/ids.h"
#include "db/row_mappers.h"
#include "db/statement.h"

namespace korvale {

Result<Approval> get_approval(const Database& db, std::string_view id) {
  auto lock = db.lock();
  auto approval = sql::query_first(lock.handle(), "SELECT * FROM approvals WHERE id = ?1", {id},
                                   row_to_approval);
  if (!approval) return std::unexpected(approval.error());
  // query_first yields an optional inside the Result. An outer error is a SQLite failure; an empty
  // optional means no row matched.
  if (!*approval) return fail("审批请求不存在");
  return std::move(**approval);
}

Result<std::vector<Approval>> load_approvals(const Database& db) {
  auto lock = db.lock();
  // Every pending approval however old, and only the 50 newest decided ones.
  return sql::query_all(lock.handle(),
                        "SELECT * FROM approvals WHERE status = 'pending' UNION ALL SELECT * FROM "
                        "(SELECT * FROM approvals WHERE status != 'pending' ORDER BY created_at "
                        "DESC LIMIT 50) ORDER BY created_at DESC",
                        {}, row_to_approval);
}

Result<std::vector<Approval>> load_task_approvals(const Database& db, std::string_view task_id) {
  auto lock = db.lock();
  return sql::query_all(lock.handle(),
                        "SELECT * FROM approvals WHERE task_id = ?1 ORDER BY created_at DESC",
                        {task_id}, row_to_approval);
}

Result<void> insert_approval(const Database& db, const Approval& approval) {
  auto lock = db.lock();
  return sql::execute(
      lock.handle(),
      "INSERT INTO approvals (id, task_id, title, operation, risk, impact, status, "
      "created_at, resolved_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {approval.id, approval.task_id, approval.title, approval.operation, approval.risk,
       approval.impact, approval.status, approval.created_at, approval.resolved_at});
}

Result<Approval> update_approval_status(const Database& db, std::string_view id,
                                        std::string_view status) {
  // resolved_at is taken from the clock before the lock is held.
  const std::string now = now_rfc3339();
  {
    auto lock = db.lock();
    // An id that matches no row updates nothing and still succeeds. The re-read that follows is
    // what reports the missing approval.
    auto updated = sql::execute(lock.handle(),
                                "UPDATE approvals SET status = ?2, resolved_at = ?3 WHERE id = ?1",
                                {id, status, now});
    if (!updated) return std::unexpected(updated.error());
  }
  // The lock is not re-entrant: the re-read takes it anew.
  return get_approval(db, id);
}

}  // namespace korvale
