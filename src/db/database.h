#pragma once
// The database handle: the one SQLite connection of the process behind one mutex.

#include <filesystem>
#include <memory>
#include <mutex>

#include "common/error.h"

struct sqlite3;

namespace korvale {

// The version of the schema that `open_database` brings a file to.
inline constexpr long long kSchemaVersion = 2;

// Cheap to copy: every copy shares the same connection and mutex. The mutex is
// not re-entrant, so a store operation never calls another while holding it.
class Database {
 public:
  // Exclusive use of the connection for one statement or transaction.
  class Lock {
   public:
    sqlite3* handle() const { return handle_; }

   private:
    friend class Database;
    Lock(std::mutex& mutex, sqlite3* handle) : guard_(mutex), handle_(handle) {}
    std::unique_lock<std::mutex> guard_;
    sqlite3* handle_;
  };

  // Takes the lock; the store's own operations hold it for one statement or
  // transaction only.
  [[nodiscard]] Lock lock() const;

 private:
  struct State;
  friend Result<Database> open_database(const std::filesystem::path& file);
  explicit Database(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Opens or creates the database file, brings its schema to version 2 (seeding
// the built-in roles in the step from version 0) and turns tasks and approvals
// that an earlier exit left running or pending into "paused" and "expired".
// Failures carry SQLite's own message.
[[nodiscard]] Result<Database> open_database(const std::filesystem::path& file);

// Inserts the four built-in roles with their version rows inside the caller's
// transaction; stops at the first failure.
[[nodiscard]] Result<void> seed_builtin_roles(sqlite3* db);

}  // namespace korvale
