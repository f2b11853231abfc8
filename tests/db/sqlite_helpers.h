#pragma once
// Raw SQLite access for tests that build or inspect a file behind the store's back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace korvale::testing {

// A plain connection of its own to a database file.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (message ? message : "");
  }
  sqlite3_free(message);
}

// Every row of `sql`, each column as text ("NULL" for NULL).
inline std::vector<std::vector<std::string>> rows(sqlite3* db, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return out;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* text = sqlite3_column_text(statement, i);
      row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return out;
}

// The first column of the first row of `sql`.
inline std::string scalar(sqlite3* db, const std::string& sql) {
  auto result = rows(db, sql);
  return result.empty() || result[0].empty() ? "<none>" : result[0][0];
}

// The sqlite3 shell in another process holding the write lock of a database
// file ("BEGIN EXCLUSIVE", as a backup tool or a database browser may), from
// construction until `release` or destruction, which close its input (it rolls
// back and ends) and wait for it by its PID.
class ShellWriteLock {
 public:
  explicit ShellWriteLock(const std::filesystem::path& file) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::string program = "sqlite3", bail = "-bail", path = file.string();
    char* argv[] = {program.data(), bail.data(), path.data(), nullptr};
    started_ = posix_spawnp(&child_, "sqlite3", &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    if (started_) {
      // The shell stops at a failed statement (-bail), so "held" comes only
      // once the lock is taken.
      const std::string script = "BEGIN EXCLUSIVE;\n.print held\n";
      (void)!write(input_, script.data(), script.size());
      std::string line;
      char c = 0;
      while (read(output[0], &c, 1) == 1 && c != '\n') line += c;
      held_ = line == "held";
    } else {
      child_ = -1;
    }
    close(output[0]);
  }
  ShellWriteLock(const ShellWriteLock&) = delete;
  ShellWriteLock& operator=(const ShellWriteLock&) = delete;
  ~ShellWriteLock() { release(); }

  // Whether the sqlite3 shell could be started at all.
  bool started() const { return started_; }
  // Whether it took the lock.
  bool held() const { return held_; }

  void release() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (child_ > 0) {
      int status = 0;
      while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int input_ = -1;
  bool started_ = false;
  bool held_ = false;
};

}  // namespace korvale::testing
