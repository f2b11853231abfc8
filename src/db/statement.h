#pragma once
// The store's own SQLite plumbing: an owner for prepared statements, bound
// parameters and the one way every operation runs a statement.

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvale::sql {

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// One bound value: text, a 64-bit integer or NULL.
class Param {
 public:
  Param(std::nullopt_t) {}
  Param(std::string_view text) : kind_(Kind::kText), text_(text) {}
  Param(const std::string& text) : kind_(Kind::kText), text_(text) {}
  Param(const char* text) : kind_(Kind::kText), text_(text) {}
  Param(std::int64_t number) : kind_(Kind::kInteger), integer_(number) {}
  Param(const std::optional<std::string>& text) {
    if (text) {
      kind_ = Kind::kText;
      text_ = *text;
    }
  }

  // Binds this value at 1-based `index`; returns SQLite's result code.
  int bind(sqlite3_stmt* statement, int index) const;

 private:
  enum class Kind { kNull, kText, kInteger };
  Kind kind_ = Kind::kNull;
  std::string_view text_;
  std::int64_t integer_ = 0;
};

// The connection's current error message as an error (SQLite's own text).
[[nodiscard]] Error engine_error(sqlite3* db);

// Prepares `sql` and binds `params` as ?1, ?2, ...
[[nodiscard]] Result<Statement> prepare(sqlite3* db, std::string_view sql,
                                        std::initializer_list<Param> params = {});

// Steps once: true for a row, false when done.
[[nodiscard]] Result<bool> step(sqlite3* db, sqlite3_stmt* statement);

// Runs one statement to its end, ignoring any rows.
[[nodiscard]] Result<void> execute(sqlite3* db, std::string_view sql,
                                   std::initializer_list<Param> params = {});

// Runs a batch of statements without parameters.
[[nodiscard]] Result<void> execute_batch(sqlite3* db, const char* sql);

// Runs `body` (returning a Result) inside one transaction begun with "BEGIN
// IMMEDIATE", for every transaction that writes: the write lock is taken at the
// start, so another process holding it is waited out with the busy time-out
// (a deferred transaction that has read would fail at once on its first write).
// A failure of the body or of the commit rolls back, ignoring the rollback's
// own outcome, and is the result.
template <class Body>
[[nodiscard]] auto in_write_transaction(sqlite3* db, Body body) -> decltype(body()) {
  if (auto begun = execute_batch(db, "BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(begun.error());
  }
  auto done = body();
  if (done) {
    if (auto committed = execute_batch(db, "COMMIT"); !committed) {
      done = std::unexpected(committed.error());
    }
  }
  // A failed statement or commit may have ended the transaction already.
  if (!done && sqlite3_get_autocommit(db) == 0) (void)execute_batch(db, "ROLLBACK");
  return done;
}

// Maps every row with `map`; the first row error fails the whole list.
template <class Map>
[[nodiscard]] auto query_all(sqlite3* db, std::string_view sql, std::initializer_list<Param> params,
                             Map map)
    -> Result<std::vector<typename decltype(map(nullptr))::value_type>> {
  using T = typename decltype(map(nullptr))::value_type;
  auto statement = prepare(db, sql, params);
  if (!statement) return std::unexpected(statement.error());
  std::vector<T> rows;
  for (;;) {
    auto has_row = step(db, statement->get());
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return rows;
    auto row = map(statement->get());
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

// Maps the first row with `map`, or gives an empty optional when there is none.
template <class Map>
[[nodiscard]] auto query_first(sqlite3* db, std::string_view sql,
                               std::initializer_list<Param> params, Map map)
    -> Result<std::optional<typename decltype(map(nullptr))::value_type>> {
  using T = typename decltype(map(nullptr))::value_type;
  auto statement = prepare(db, sql, params);
  if (!statement) return std::unexpected(statement.error());
  auto has_row = step(db, statement->get());
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::optional<T>();
  auto row = map(statement->get());
  if (!row) return std::unexpected(row.error());
  return std::optional<T>(std::move(*row));
}

}  // namespace korvale::sql
