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

  // For a process about to end: waits for the statement or transaction under
  // way, folds the write-ahead log back into the database file and empties it
  // (a TRUNCATE checkpoint), so that the one file holds all the data, and
  // closes the connection. The lock is never given back: a run still at work
  // waits for the end of the process instead of reaching the closed
  // connection. The connection is closed even when the checkpoint fails.
  [[nodiscard]] Result<void> close_for_exit() const;

 private:
  struct State;
  friend Result<Database> open_database(const std::filesystem::path& file);
  explicit Database(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Opens or creates the database file, brings its schema to version 2 (seeding
// the built-in roles in the step from version 0) and turns tasks and approvals
// that an earlier exit left running or pending into "paused" and "expired".
// A file whose schema version is newer than ours (a later release wrote it) is
// refused before anything is written to it, and so is a file or write-ahead
// log that is there but is no regular file ("不是普通文件：{path}"), before
// SQLite opens anything. Other failures carry SQLite's own message; whatever
// refuses the file, its write-ahead log is neither folded into it nor deleted.
[[nodiscard]] Result<Database> open_database(const std::filesystem::path& file);

// Inserts the four built-in roles with their version rows inside the caller's
// transaction; stops at the first failure.
[[nodiscard]] Result<void> seed_builtin_roles(sqlite3* db);

}  // namespace korvale
