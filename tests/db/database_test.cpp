/*
 * Tests open_database against real files in a temporary folder. A new file gets schema version 2
 * with four built-in roles, while a version 1 file is migrated one step at a time and gets no
 * roles. A file from a newer version is refused, with its bytes, its write-ahead log and the log's
 * index left as they were. Opening also runs a start-up repair that pauses live tasks and expires
 * pending approvals, and broken files fail with the engine's message. Checks use RawDb, exec, rows
 * and scalar, which read every result as text and show NULL as "NULL".
 */
#include "db/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace korvale {
namespace {

using ::testing::ElementsAre;
using testing::exec;
using ::testing::HasSubstr;
using testing::RawDb;
using testing::rows;
using testing::scalar;
using testing::TempDir;

// The first schema exactly as the earliest release wrote it, for files that
// were never opened by a release with the second schema.
constexpr const char* kVersion1Schema = R"sql(
CREATE TABLE api_profiles (id TEXT PRIMARY KEY, name TEXT NOT NULL,
  protocol TEXT NOT NULL DEFAULT 'anthropic-messages', base_url TEXT NOT NULL,
  auth_type TEXT NOT NULL DEFAULT 'bearer', default_model TEXT NOT NULL DEFAULT '',
  max_tokens INTEGER NOT NULL DEFAULT 8192, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE roles (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
  provider_id TEXT REFERENCES api_profiles(id) ON DELETE SET NULL, prompt TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 1, permissions_json TEXT NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE role_versions (role_id TEXT NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
  version INTEGER NOT NULL, prompt TEXT NOT NULL, note TEXT, created_at TEXT NOT NULL,
  PRIMARY KEY (role_id, version));
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL UNIQUE,
  stack TEXT NOT NULL DEFAULT '', git INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT NOT NULL, description TEXT NOT NULL,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE, role_id TEXT NOT NULL,
  role_version INTEGER NOT NULL DEFAULT 1, provider_id TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '', status TEXT NOT NULL,
  workspace_mode TEXT NOT NULL DEFAULT 'isolated', workspace_path TEXT,
  messages_json TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  completed_at TEXT);
CREATE INDEX idx_tasks_created ON tasks(created_at DESC);
CREATE TABLE run_events (id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE, kind TEXT NOT NULL,
  message TEXT NOT NULL, detail TEXT, created_at TEXT NOT NULL);
CREATE INDEX idx_events_task ON run_events(task_id, created_at);
CREATE TABLE approvals (id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE, title TEXT NOT NULL,
  operation TEXT NOT NULL, risk TEXT NOT NULL, impact TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending', created_at TEXT NOT NULL, resolved_at TEXT);
CREATE INDEX idx_approvals_status ON approvals(status, created_at);
)sql";

std::vector<std::string> column_names(sqlite3* db, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& row : rows(db, "SELECT name FROM pragma_table_info('" + table + "')")) {
    out.push_back(row[0]);
  }
  return out;
}

class OpenDatabase : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "korvale.sqlite3"; }
  TempDir dir_;
};

// A new file must be in write-ahead-log mode with foreign keys on, hold exactly the four roles in
// insertion order with no provider, and have no other rows.
TEST_F(OpenDatabase, NewFileGetsVersion2WithTheFourBuiltInRolesOnly) {
  auto db = open_database(file());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto lock = db->lock();
  sqlite3* h = lock.handle();
  EXPECT_EQ(scalar(h, "PRAGMA user_version"), "2");
  EXPECT_EQ(scalar(h, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(h, "PRAGMA foreign_keys"), "1");
  EXPECT_THAT(
      rows(h,
           "SELECT id, name, description, provider_id, version, permissions_json "
           "FROM roles ORDER BY rowid"),
      ElementsAre(
          ElementsAre("role_debugger", "Bug 调试专家", "定位、修复问题并补充回归测试", "NULL", "1",
                      R"({"writeFiles":true,"shell":"auto-low-risk","apiDomains":[]})"),
          ElementsAre("role_reviewer", "代码审查员", "发现正确性、安全性和可维护性问题", "NULL",
                      "1", R"({"writeFiles":false,"shell":"auto-low-risk","apiDomains":[]})"),
          ElementsAre("role_refactorer", "重构工程师", "改善代码结构，同时保持行为不变", "NULL",
                      "1", R"({"writeFiles":true,"shell":"approval-all","apiDomains":[]})"),
          ElementsAre("role_tester", "测试工程师", "补充测试并分析失败原因", "NULL", "1",
                      R"({"writeFiles":true,"shell":"auto-low-risk","apiDomains":[]})")));
  // Each built-in role has one version-1 history row noted as a system template, with the role's
  // prompt and creation time, and no role was updated after it was created.
  EXPECT_EQ(scalar(h,
                   "SELECT COUNT(*) FROM role_versions r JOIN roles USING (prompt) WHERE "
                   "r.version = 1 AND r.note = '系统模板' AND r.role_id = roles.id AND "
                   "r.created_at = roles.created_at AND roles.created_at = roles.updated_at"),
            "4");
  // All four roles share one creation time, so seeding takes a single timestamp.
  EXPECT_EQ(scalar(h, "SELECT COUNT(DISTINCT created_at) FROM roles"), "1");
  for (const char* table : {"api_profiles", "projects", "tasks", "run_events", "approvals"}) {
    EXPECT_EQ(scalar(h, std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
}

// The prompt is compared whole, so a trailing line feed or any change in wording fails the test.
TEST_F(OpenDatabase, BuiltInPromptsAreExactWithoutTrailingLineFeed) {
  auto db = open_database(file());
  ASSERT_TRUE(db.has_value());
  auto lock = db->lock();
  EXPECT_EQ(scalar(lock.handle(), "SELECT prompt FROM roles WHERE id = 'role_refactorer'"),
            "你是一名负责改善代码结构的工程师。\n\n执行要求：\n- 先描述当前结构和存在的问题\n"
            "- 先提出重构计划，再分阶段执行\n- 保持现有行为不变，不混入业务功能变更\n"
            "- 每个阶段完成后运行相关测试\n- 最后总结重构前后的结构差异");
  std::string debugger =
      scalar(lock.handle(), "SELECT prompt FROM roles WHERE id = 'role_debugger'");
  // Only the debugger's prompt holds {{...}} placeholders, and its task placeholder is the very
  // end of the text.
  EXPECT_THAT(debugger,
              HasSubstr("\n\n当前项目：{{project_name}}\n当前任务：{{task_description}}"));
  EXPECT_EQ(debugger.rfind("当前任务：{{task_description}}"),
            debugger.size() - std::string("当前任务：{{task_description}}").size());
  EXPECT_EQ(scalar(lock.handle(),
                   "SELECT COUNT(*) FROM roles WHERE prompt LIKE '%{{%' "
                   "AND id != 'role_debugger'"),
            "0");
}

// The columns added in version 2 come after the version 1 ones, the order that ALTER TABLE ADD
// COLUMN leaves in a migrated file.
TEST_F(OpenDatabase, SchemaHasTheVersion2ColumnsLast) {
  auto db = open_database(file());
  ASSERT_TRUE(db.has_value());
  auto lock = db->lock();
  EXPECT_THAT(column_names(lock.handle(), "api_profiles"),
              ElementsAre("id", "name", "protocol", "base_url", "auth_type", "default_model",
                          "max_tokens", "created_at", "updated_at", "model_catalog_url",
                          "models_json", "models_fetched_at", "default_effort"));
  EXPECT_THAT(column_names(lock.handle(), "tasks"),
              ElementsAre("id", "title", "description", "project_id", "role_id", "role_version",
                          "provider_id", "model", "status", "workspace_mode", "workspace_path",
                          "messages_json", "created_at", "updated_at", "completed_at", "effort"));
  // All three version 1 indexes must exist too.
  EXPECT_EQ(scalar(lock.handle(),
                   "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                   "name IN ('idx_tasks_created', 'idx_events_task', "
                   "'idx_approvals_status')"),
            "3");
}

TEST_F(OpenDatabase, Version1FileGainsTheNewColumnsWithDefaultsAndNoBuiltInRoles) {
  {
    // The raw connection closes at the end of the block, before open_database reads the file.
    RawDb raw(file());
    exec(raw.get(), kVersion1Schema);
    exec(raw.get(),
         "INSERT INTO api_profiles (id, name, base_url, created_at, updated_at) VALUES ('prov_a', "
         "'A', 'https://a', 't', 't');"
         "INSERT INTO projects (id, name, path, created_at) VALUES ('proj_a', 'P', '/p', 't');"
         "INSERT INTO tasks (id, title, description, project_id, role_id, provider_id, status, "
         "created_at, updated_at) VALUES ('task_a', 'T', 'D', 'proj_a', 'r', 'prov_a', 'paused', "
         "'t', 't');"
         "PRAGMA user_version = 1;");
  }
  auto db = open_database(file());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto lock = db->lock();
  sqlite3* h = lock.handle();
  EXPECT_EQ(scalar(h, "PRAGMA user_version"), "2");
  // Existing rows take the added columns' defaults: empty text, an empty JSON array, and NULL for
  // the fetch time.
  EXPECT_THAT(rows(h,
                   "SELECT model_catalog_url, models_json, models_fetched_at, default_effort "
                   "FROM api_profiles"),
              ElementsAre(ElementsAre("", "[]", "NULL", "")));
  EXPECT_EQ(scalar(h, "SELECT effort FROM tasks WHERE id = 'task_a'"), "");
  // Roles are seeded only for a new file, never on migration from version 1.
  EXPECT_EQ(scalar(h, "SELECT COUNT(*) FROM roles"), "0");
}

// At version 2 no migration step runs, so nothing creates the tables and the file stays empty.
TEST_F(OpenDatabase, FileAtVersion2RunsNoSchemaStatement) {
  {
    RawDb raw(file());
    exec(raw.get(), "PRAGMA user_version = 2;");
  }
  auto db = open_database(file());
  ASSERT_FALSE(db.has_value());  // the repair finds no tasks table
  EXPECT_THAT(db.error().message(), HasSubstr("no such table: tasks"));
  // Reopened raw to show that the failed open changed neither the version nor the schema.
  RawDb raw(file());
  EXPECT_EQ(scalar(raw.get(), "PRAGMA user_version"), "2");
  EXPECT_EQ(scalar(raw.get(), "SELECT COUNT(*) FROM sqlite_master"), "0");
}

// A later release's file is not ours to change: no schema statement, no
// repair, not even the switch to the write-ahead log.
TEST_F(OpenDatabase, FileOfANewerVersionIsRefusedAsItIs) {
  {
    RawDb raw(file());
    exec(raw.get(), "CREATE TABLE later (x TEXT); PRAGMA user_version = 3;");
  }
  auto db = open_database(file());
  ASSERT_FALSE(db.has_value());
  // The chain has this one message only, with no context added around it.
  EXPECT_EQ(db.error().chain(),
            std::vector<std::string>{
                "数据库来自更新版本的 Korvale（数据库版本 3，本程序支持到版本 2），未作任何改动"});
  RawDb raw(file());
  // Journal mode "delete" shows the refusal came before the switch to the write-ahead log.
  EXPECT_EQ(scalar(raw.get(), "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(scalar(raw.get(), "SELECT group_concat(name) FROM sqlite_master"), "later");
}

// The three files of a database (the file, its write-ahead log and the log's
// index), each with its bytes when it exists.
std::vector<std::optional<std::string>> database_files(const std::filesystem::path& file) {
  std::vector<std::optional<std::string>> out;
  // A missing file is kept as an empty optional, so a file appearing or vanishing also makes the
  // comparison differ.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path path = file;
    path += suffix;
    if (!std::filesystem::exists(path)) {
      out.emplace_back();
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    out.emplace_back(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return out;
}

// A later release left its database with a write-ahead log beside it (it was
// killed, or is still open elsewhere): the refusal leaves the file, the log and
// its index as they were, byte for byte, and makes none of them appear or go.
TEST_F(OpenDatabase, FileOfANewerVersionWithAWriteAheadLogIsRefusedAsItIs) {
  struct Case {
    const char* name;
    const char* sql;  // run on a database in write-ahead-log mode, after a checkpoint
    bool with_index;
    int version;
  };
  // In the first case, the main file holds version 3 and only new rows are in the log. Versions 4
  // and 5 exist only in the log, so the expected message shows that the refusal reads the version
  // the log gives. The third case copies no index file.
  const std::vector<Case> cases = {
      {"newer in the file, rows in the log", "INSERT INTO later VALUES ('b');", true, 3},
      {"newer only in the log", "PRAGMA user_version = 4; INSERT INTO later VALUES ('b');", true,
       4},
      {"log without its index", "PRAGMA user_version = 5; INSERT INTO later VALUES ('b');", false,
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folders: one where the writer keeps its files open, and one holding
    // the copy that is opened.
    const std::filesystem::path made = dir_.path() / "made" / c.name / "korvale.sqlite3";
    const std::filesystem::path copy = dir_.path() / "copy" / c.name / "korvale.sqlite3";
    std::filesystem::create_directories(made.parent_path());
    std::filesystem::create_directories(copy.parent_path());
    {
      RawDb raw(made);
      // The TRUNCATE checkpoint moves everything into the main file and empties the log, so
      // whatever c.sql writes lives only in the log.
      exec(raw.get(),
           "PRAGMA journal_mode = WAL; CREATE TABLE later (x TEXT); INSERT INTO later VALUES "
           "('a'); PRAGMA user_version = 3; PRAGMA wal_checkpoint(TRUNCATE);");
      exec(raw.get(), c.sql);
      // Taken while the writer still has the files open, as a crash leaves them.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        // Without the -shm copy, the log is left with no index beside it.
        if (!c.with_index && std::string_view(suffix) == "-shm") continue;
        std::filesystem::path from = made, to = copy;
        from += suffix;
        to += suffix;
        std::filesystem::copy_file(from, to);
      }
    }
    const auto before = database_files(copy);
    ASSERT_TRUE(before[1].has_value());
    // The log must hold data beyond its 32-byte header, or the case would test nothing in it.
    ASSERT_GT(before[1]->size(), 32u);
    ASSERT_EQ(before[2].has_value(), c.with_index);

    auto db = open_database(copy);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(error_text(db.error()), "数据库来自更新版本的 Korvale（数据库版本 " +
                                          std::to_string(c.version) +
                                          "，本程序支持到版本 2），未作任何改动");
    // Compares every byte and whether each of the three files exists.
    EXPECT_TRUE(database_files(copy) == before);
  }
}

// Deleting every role in a version 2 file must last across reopening, because built-ins are seeded
// only on the new-file path.
TEST_F(OpenDatabase, Version2FileKeepsItsRolesEvenWithoutBuiltIns) {
  {
    auto db = open_database(file());
    ASSERT_TRUE(db.has_value());
    // The UPDATE matches no rows, since the DELETE before it emptied the table.
    exec(db->lock().handle(), "DELETE FROM roles; UPDATE roles SET name = 'x';");
  }
  auto db = open_database(file());
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(scalar(db->lock().handle(), "SELECT COUNT(*) FROM roles"), "0");
}

// A negative user_version takes the new-file path, so both steps run and the four roles are
// seeded.
TEST_F(OpenDatabase, NegativeUserVersionIsTreatedAsNew) {
  {
    RawDb raw(file());
    exec(raw.get(), "PRAGMA user_version = -5;");
  }
  auto db = open_database(file());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto lock = db->lock();
  EXPECT_EQ(scalar(lock.handle(), "PRAGMA user_version"), "2");
  EXPECT_EQ(scalar(lock.handle(), "SELECT COUNT(*) FROM roles"), "4");
}

// A pre-existing roles table makes the first step's CREATE fail. The step rolls back as a whole,
// so api_profiles, which is created before roles, is gone and the version stays 0. The error is
// the engine's message alone.
TEST_F(OpenDatabase, FailedFirstStepRollsBackAndKeepsVersion0) {
  {
    RawDb raw(file());
    exec(raw.get(), "CREATE TABLE roles (x TEXT);");
  }
  auto db = open_database(file());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().chain(), std::vector<std::string>{"table roles already exists"});
  RawDb raw(file());
  EXPECT_EQ(scalar(raw.get(), "PRAGMA user_version"), "0");
  EXPECT_EQ(scalar(raw.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'api_profiles'"),
            "0");
}

// A tasks.effort column already present makes the second step fail.
TEST_F(OpenDatabase, FailedSecondStepKeepsVersion1AndTheNextStartRunsOnlyIt) {
  {
    RawDb raw(file());
    exec(raw.get(), kVersion1Schema);
    exec(raw.get(), "ALTER TABLE tasks ADD COLUMN effort TEXT; PRAGMA user_version = 1;");
  }
  auto db = open_database(file());
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error().message(), HasSubstr("duplicate column name: effort"));
  {
    RawDb raw(file());
    // The version stays 1, and no column of that step remains, not even those added before the
    // failing ALTER.
    EXPECT_EQ(scalar(raw.get(), "PRAGMA user_version"), "1");
    EXPECT_THAT(column_names(raw.get(), "api_profiles"),
                ::testing::Not(::testing::Contains("models_json")));
    exec(raw.get(), "ALTER TABLE tasks DROP COLUMN effort;");
  }
  // With the clash removed, the next open runs only step two and seeds no roles.
  auto retried = open_database(file());
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(scalar(retried->lock().handle(), "SELECT COUNT(*) FROM roles"), "0");
}

TEST_F(OpenDatabase, FileThatIsNotADatabaseFailsWithTheEnginesMessage) {
  // 4096 bytes of "x" are not an SQLite header, so the open fails with the engine's message and no
  // context.
  std::ofstream(file()) << std::string(4096, 'x');
  auto db = open_database(file());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().chain(), std::vector<std::string>{"file is not a database"});
}

TEST_F(OpenDatabase, FolderWhereTheFileShouldBeFails) {
  // Only a nonempty message is required when a directory stands at the file's path.
  std::filesystem::create_directory(file());
  auto db = open_database(file());
  ASSERT_FALSE(db.has_value());
  EXPECT_FALSE(db.error().message().empty());
}

// The database is seeded with a task in each status, all with updated_at 'old' and completed_at
// 'done', and with approvals in each status, all on the paused task.
TEST_F(OpenDatabase, StartUpRepairPausesLiveTasksAndExpiresPendingApprovals) {
  {
    auto db = open_database(file());
    ASSERT_TRUE(db.has_value());
    auto lock = db->lock();
    exec(lock.handle(),
         "INSERT INTO projects (id, name, path, created_at) VALUES ('p', 'P', '/p', 't')");
    for (const char* status : {"preparing", "running", "approval", "paused", "completed", "failed",
                               "applied", "discarded"}) {
      exec(lock.handle(), std::string("INSERT INTO tasks (id, title, description, project_id, "
                                      "role_id, provider_id, status, created_at, updated_at, "
                                      "completed_at) VALUES ('") +
                              status + "', 'T', 'D', 'p', 'r', 'v', '" + status +
                              "', 'c', 'old', 'done')");
    }
    for (const char* status : {"pending", "approved", "rejected", "expired"}) {
      exec(lock.handle(), std::string("INSERT INTO approvals (id, task_id, title, operation, "
                                      "risk, impact, status, created_at) VALUES ('") +
                              status + "', 'paused', 't', 'o', 'high', 'i', '" + status +
                              "', 'c')");
    }
  }
  auto db = open_database(file());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto lock = db->lock();
  sqlite3* h = lock.handle();
  // Only preparing, running and approval tasks are touched: they become paused with a new
  // updated_at, and completed_at keeps its value.
  EXPECT_THAT(rows(h,
                   "SELECT id, status, completed_at FROM tasks WHERE updated_at != 'old' "
                   "ORDER BY id"),
              ElementsAre(ElementsAre("approval", "paused", "done"),
                          ElementsAre("preparing", "paused", "done"),
                          ElementsAre("running", "paused", "done")));
  // All repaired tasks share one timestamp, written with an explicit +00:00 offset.
  EXPECT_EQ(scalar(h, "SELECT COUNT(DISTINCT updated_at) FROM tasks WHERE updated_at != 'old'"),
            "1");
  EXPECT_THAT(scalar(h, "SELECT updated_at FROM tasks WHERE id = 'running'"), HasSubstr("+00:00"));
  // Only pending approvals become expired, and only they gain resolved_at; the others keep their
  // status and a NULL resolved_at.
  EXPECT_THAT(
      rows(h, "SELECT id, status, resolved_at IS NOT NULL FROM approvals ORDER BY id"),
      ElementsAre(ElementsAre("approved", "approved", "0"), ElementsAre("expired", "expired", "0"),
                  ElementsAre("pending", "expired", "1"),
                  ElementsAre("rejected", "rejected", "0")));
}

// Copying a Database shares its connection, so lock() on either copy yields the same sqlite3
// handle.
TEST_F(OpenDatabase, CopiesShareOneConnection) {
  auto db = open_database(file());
  ASSERT_TRUE(db.has_value());
  Database copy = *db;
  sqlite3* first = db->lock().handle();
  EXPECT_EQ(copy.lock().handle(), first);
}

}  // namespace
}  // namespace korvale
