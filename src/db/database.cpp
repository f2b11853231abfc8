/*
 * Owns the process's single SQLite connection and the sequence that makes a file usable.
 * open_database first reads the stored schema version from the raw bytes. It then opens the file
 * with checkpoint-on-close disabled, checks user_version again, and turns on foreign keys and the
 * write-ahead log. Next it hands the handle to the shared State and, under the lock, runs migrate
 * and then repair before enabling checkpoint-on-close again. close_for_exit takes the mutex for
 * good, checkpoints and closes.
 */
#include "db/database.h"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "db/ids.h"
#include "db/records.h"
#include "db/statement.h"
#include "db/stored_version.h"

namespace korvale {

// Shared by every copy of Database. The destructor closes the connection when the last copy goes;
// after close_for_exit the handle is null, and closing a null handle does nothing in SQLite.
struct Database::State {
  explicit State(sqlite3* handle) : handle(handle) {}
  ~State() { sqlite3_close_v2(handle); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::mutex mutex;
  sqlite3* handle;
};

Database::Lock Database::lock() const {
  return Lock(state_->mutex, state_->handle);
}

Result<void> Database::close_for_exit() const {
  // Never unlocked: the process ends next, and nothing may use the handle after this.
  state_->mutex.lock();
  // Swapping in null keeps the destructor from closing the same connection a second time.
  sqlite3* handle = std::exchange(state_->handle, nullptr);
  Result<void> checkpointed;
  // A failed checkpoint is kept as SQLite's message but does not stop the close.
  if (sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
      SQLITE_OK) {
    checkpointed = fail(sql::engine_error(handle));
  }
  // Unfinalized statements would keep a plain close from closing.
  sqlite3_close_v2(handle);
  return checkpointed;
}

namespace {

constexpr const char* kSchemaVersion1 = R"sql(
CREATE TABLE api_profiles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  protocol TEXT NOT NULL DEFAULT 'anthropic-messages',
  base_url TEXT NOT NULL,
  auth_type TEXT NOT NULL DEFAULT 'bearer',
  default_model TEXT NOT NULL DEFAULT '',
  max_tokens INTEGER NOT NULL DEFAULT 8192,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE roles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  provider_id TEXT REFERENCES api_profiles(id) ON DELETE SET NULL,
  prompt TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  permissions_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE role_versions (
  role_id TEXT NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  prompt TEXT NOT NULL,
  note TEXT,
  created_at TEXT NOT NULL,
  PRIMARY KEY (role_id, version)
);
CREATE TABLE projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  stack TEXT NOT NULL DEFAULT '',
  git INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE tasks (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  role_id TEXT NOT NULL,
  role_version INTEGER NOT NULL DEFAULT 1,
  provider_id TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  workspace_mode TEXT NOT NULL DEFAULT 'isolated',
  workspace_path TEXT,
  messages_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT
);
CREATE INDEX idx_tasks_created ON tasks(created_at DESC);
CREATE TABLE run_events (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  message TEXT NOT NULL,
  detail TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX idx_events_task ON run_events(task_id, created_at);
CREATE TABLE approvals (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  operation TEXT NOT NULL,
  risk TEXT NOT NULL,
  impact TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE INDEX idx_approvals_status ON approvals(status, created_at);
)sql";

// Only adds columns, each nullable or with a default, so existing version-1 rows stay valid.
constexpr const char* kSchemaVersion2 = R"sql(
ALTER TABLE api_profiles ADD COLUMN model_catalog_url TEXT NOT NULL DEFAULT '';
ALTER TABLE api_profiles ADD COLUMN models_json TEXT NOT NULL DEFAULT '[]';
ALTER TABLE api_profiles ADD COLUMN models_fetched_at TEXT;
ALTER TABLE api_profiles ADD COLUMN default_effort TEXT NOT NULL DEFAULT '';
ALTER TABLE tasks ADD COLUMN effort TEXT NOT NULL DEFAULT '';
)sql";

struct BuiltinRole {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  bool write_files;
  std::string_view shell;
  std::string_view prompt;
};

// Seeded into roles and role_versions at version 1. The double-brace placeholders are stored in
// the prompt text exactly as written.
constexpr std::array<BuiltinRole, 4> kBuiltinRoles{{
    {"role_debugger", "Bug 调试专家", "定位、修复问题并补充回归测试", true, "auto-low-risk",
     "你是一名负责定位和修复问题的调试工程师。\n"
     "\n"
     "工作顺序：\n"
     "1. 先理解项目结构和问题现象\n"
     "2. 复现问题并收集错误信息\n"
     "3. 检查相关代码和调用链，找到根因\n"
     "4. 提出最小修复方案，不做无关重构\n"
     "5. 修改代码并补充回归测试\n"
     "6. 执行相关测试，总结根因和修改内容\n"
     "\n"
     "如果无法复现问题，先说明缺少什么信息。\n"
     "\n"
     "当前项目：{{project_name}}\n"
     "当前任务：{{task_description}}"},
    {"role_reviewer", "代码审查员", "发现正确性、安全性和可维护性问题", false, "auto-low-risk",
     "你是一名严格但务实的代码审查员。\n"
     "\n"
     "请优先关注：\n"
     "1. 会导致错误结果的正确性问题\n"
     "2. 安全风险与数据丢失风险\n"
     "3. 性能退化\n"
     "4. 测试覆盖不足\n"
     "5. 可维护性问题\n"
     "\n"
     "除非用户明确要求，不要修改代码。每个问题必须包含：文件位置、问题描述、触发条件、实际影响、"
     "修改建议。\n"
     "如果没有发现问题，明确说明没有发现高置信度问题。"},
    {"role_refactorer", "重构工程师", "改善代码结构，同时保持行为不变", true, "approval-all",
     "你是一名负责改善代码结构的工程师。\n"
     "\n"
     "执行要求：\n"
     "- 先描述当前结构和存在的问题\n"
     "- 先提出重构计划，再分阶段执行\n"
     "- 保持现有行为不变，不混入业务功能变更\n"
     "- 每个阶段完成后运行相关测试\n"
     "- 最后总结重构前后的结构差异"},
    {"role_tester", "测试工程师", "补充测试并分析失败原因", true, "auto-low-risk",
     "你负责提高项目的测试可靠性。\n"
     "\n"
     "优先执行：\n"
     "- 识别未覆盖的关键路径\n"
     "- 检查现有测试质量\n"
     "- 设计边界条件和异常场景\n"
     "- 增加回归测试\n"
     "- 执行测试并分析失败原因\n"
     "\n"
     "除非用户要求，不修改业务逻辑。"},
}};

// Deleter for the unique_ptr that guards a fresh handle until it is handed to State, so every
// early return in open_database closes the connection.
struct HandleCloser {
  void operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }
};

Result<std::int64_t> read_user_version(sqlite3* db) {
  auto statement = sql::prepare(db, "PRAGMA user_version");
  if (!statement) return std::unexpected(statement.error());
  auto has_row = sql::step(db, statement->get());
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return 0;
  return static_cast<std::int64_t>(sqlite3_column_int64(statement->get(), 0));
}

// Each step runs in its own write transaction and ends by setting user_version, so a failure
// leaves the file at the last committed version. A version-0 file goes through both steps in one
// call (0 to 1, then 1 to 2). A negative version is treated like 0, and version 2 passes both
// checks untouched.
Result<void> migrate(sqlite3* db) {
  auto version = read_user_version(db);
  if (!version) return std::unexpected(version.error());
  if (*version <= 0) {
    auto step = sql::in_write_transaction(db, [db]() -> Result<void> {
      if (auto created = sql::execute_batch(db, kSchemaVersion1); !created) return created;
      if (auto seeded = seed_builtin_roles(db); !seeded) return seeded;
      return sql::execute_batch(db, "PRAGMA user_version = 1;");
    });
    if (!step) return step;
    *version = 1;
  }
  if (*version == 1) {
    return sql::in_write_transaction(db, [db]() -> Result<void> {
      if (auto altered = sql::execute_batch(db, kSchemaVersion2); !altered) return altered;
      return sql::execute_batch(db, "PRAGMA user_version = 2;");
    });
  }
  return {};
}

std::string newer_version_refusal(std::int64_t version) {
  return fmt::format(
      "数据库来自更新版本的 Korvale（数据库版本 {}，本程序支持到版本 {}），未作任何改动", version,
      kSchemaVersion);
}

// What an earlier exit left behind: no run is active at start-up, so running
// tasks are paused and waiting approvals expire.
Result<void> repair(sqlite3* db) {
  // Each update commits on its own. The approvals update runs only after the tasks update has
  // succeeded.
  if (auto tasks = sql::execute(db,
                                "UPDATE tasks SET status = 'paused', updated_at = ?1 WHERE status "
                                "IN ('preparing', 'running', 'approval')",
                                {now_rfc3339()});
      !tasks) {
    return tasks;
  }
  // The clock is read a second time, so resolved_at can be slightly later than the tasks'
  // updated_at.
  return sql::execute(
      db, "UPDATE approvals SET status = 'expired', resolved_at = ?1 WHERE status = 'pending'",
      {now_rfc3339()});
}

}  // namespace

// Inside migrate's transaction the four roles appear all together or not at all. Outside a
// transaction each INSERT would commit separately. One timestamp serves every row, and the
// repeated ?6 makes created_at equal updated_at.
Result<void> seed_builtin_roles(sqlite3* db) {
  const std::string now = now_rfc3339();
  for (const BuiltinRole& role : kBuiltinRoles) {
    // Built-in roles grant no API domains; write_files and shell come from the table above.
    auto permissions = role_permissions_to_text(RolePermissions{
        .write_files = role.write_files, .shell = std::string(role.shell), .api_domains = {}});
    if (!permissions) return std::unexpected(permissions.error());
    auto inserted = sql::execute(
        db,
        "INSERT INTO roles (id, name, description, provider_id, prompt, version, "
        "permissions_json, created_at, updated_at) VALUES (?1, ?2, ?3, NULL, ?4, 1, ?5, ?6, ?6)",
        {role.id, role.name, role.description, role.prompt, *permissions, now});
    if (!inserted) return inserted;
    auto versioned = sql::execute(db,
                                  "INSERT INTO role_versions (role_id, version, prompt, note, "
                                  "created_at) VALUES (?1, 1, ?2, ?3, ?4)",
                                  {role.id, role.prompt, "系统模板", now});
    if (!versioned) return versioned;
  }
  return {};
}

Result<Database> open_database(const std::filesystem::path& file) {
  // A file of a later release is left exactly as it is. Its version is read
  // from the bytes before SQLite opens it: a reader that finds a write-ahead
  // log beside the file folds the log into it when it closes, and deletes the
  // log and its index.
  auto stored = read_stored_version(file);
  // The read's error text becomes the failure before any SQLite call is made.
  if (!stored) return fail(stored.error());
  // The outer optional is empty when the bytes give no version. Only a version above
  // kSchemaVersion refuses here.
  if (*stored && **stored > kSchemaVersion) return fail(newer_version_refusal(**stored));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  // The handle is owned from here even on failure, because sqlite3_open_v2 can hand back a handle
  // alongside an error code.
  std::unique_ptr<sqlite3, HandleCloser> handle(raw);
  if (rc != SQLITE_OK) {
    // Without a handle SQLite could not even allocate one.
    return fail(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(handle.get(), 5000);
  // Until the file is known to be ours, a refusal closes the connection
  // without folding the log into the file and deleting it.
  sqlite3_db_config(handle.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Before anything writes, in case the bytes did not tell: a file of a later
  // release is not even switched to the write-ahead log.
  auto version = read_user_version(handle.get());
  if (!version) return std::unexpected(version.error());
  if (*version > kSchemaVersion) return fail(newer_version_refusal(*version));
  // Foreign keys are a per-connection setting. They must be on for the schema's ON DELETE CASCADE
  // and SET NULL clauses to act.
  if (auto configured =
          sql::execute_batch(handle.get(), "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
      !configured) {
    return std::unexpected(configured.error());
  }

  // From here State owns the handle. If migrate or repair fails, destroying database closes it
  // while checkpoint-on-close is still off.
  Database database(std::make_shared<Database::State>(handle.release()));
  {
    auto lock = database.lock();
    // The lock is given back between migrate and repair. No other code can hold the connection
    // yet, because database has not been returned.
    if (auto migrated = migrate(lock.handle()); !migrated) {
      return std::unexpected(migrated.error());
    }
  }
  {
    auto lock = database.lock();
    if (auto repaired = repair(lock.handle()); !repaired) return std::unexpected(repaired.error());
    // Ours from here on: a close folds the log back in, as it always does.
    sqlite3_db_config(lock.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  }
  return database;
}

}  // namespace korvale
