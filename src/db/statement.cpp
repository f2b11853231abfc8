/*
 * Binds values as ?1, ?2, ... in list order, and turns SQLite's ROW and DONE into true and false
 * when stepping. Every other result code becomes an error carrying the connection's message.
 */
#include "db/statement.h"

namespace korvale::sql {

// kNull falls out of the switch and binds NULL below.
int Param::bind(sqlite3_stmt* statement, int index) const {
  switch (kind_) {
    case Kind::kText:
      // SQLITE_TRANSIENT: the caller's text need not outlive the binding.
      // A null data pointer would bind NULL, so an empty view binds "".
      return sqlite3_bind_text64(statement, index, text_.data() != nullptr ? text_.data() : "",
                                 text_.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    case Kind::kInteger:
      return sqlite3_bind_int64(statement, index, integer_);
    case Kind::kNull:
      break;
  }
  return sqlite3_bind_null(statement, index);
}

Error engine_error(sqlite3* db) {
  return Error(sqlite3_errmsg(db));
}

// Wrapped before rc is checked, so whatever prepare left behind is finalized on every return path.
Result<Statement> prepare(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) return std::unexpected(engine_error(db));
  int index = 1;
  for (const Param& param : params) {
    if (param.bind(statement.get(), index++) != SQLITE_OK) {
      return std::unexpected(engine_error(db));
    }
  }
  return statement;
}

Result<bool> step(sqlite3* db, sqlite3_stmt* statement) {
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(engine_error(db));
}

// Steps until DONE, discarding rows, so a statement that yields rows still runs to completion.
Result<void> execute(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
  auto statement = prepare(db, sql, params);
  if (!statement) return std::unexpected(statement.error());
  for (;;) {
    auto has_row = step(db, statement->get());
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return {};
  }
}

// sqlite3_exec allocates its message, which must go back through sqlite3_free. When it gives no
// message, the generic text for the result code is used.
Result<void> execute_batch(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(std::move(text));
}

}  // namespace korvale::sql
