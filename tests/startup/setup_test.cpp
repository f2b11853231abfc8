/*
 * Tests for setup_app, which turns SetupOptions into an application state or an error message.
 * Each test gives it its own temporary data folder and an in-memory credential store, then checks
 * what appears on disk, what the error text says, and whether the folder's lock file is held.
 * Parameterised suites cover databases that set-up must refuse and database files changed between
 * two starts. Tests that read the log install a logger before set-up and remove it afterwards.
 * Start-up removals can run in the background, so tests call wait_for_background_removals before
 * they inspect the tasks folder.
 */
#include "startup/setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "commands/task_record.h"
#include "db/ids.h"
#include "db/project_store.h"
#include "lib/http_client.h"
#include "lib/logger.h"
#include "secrets/credential_store.h"
#include "support/other_process_lock.h"
#include "support/temp_dir.h"
#include "workspace/task_folder.h"

namespace korvale {
namespace {

using testing::TempDir;

// Builds options that point set-up at the given folder, with a fresh in-memory credential store so
// each test starts with no stored credentials.
SetupOptions options_for(const std::filesystem::path& dir) {
  SetupOptions options;
  options.data_dir = dir;
  options.credentials = std::make_shared<MemoryCredentialStore>();
  return options;
}

// Reads the whole file as raw bytes; a missing or unreadable file gives an empty string.
std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether another process could lock the data folder's lock file right now.
bool other_process_can_lock(const std::filesystem::path& data_dir) {
  return testing::other_process_can_lock(data_dir / kInstanceLockFileName);
}

// The data folder's parents a/b do not exist yet, so this also checks that set-up creates the
// whole path and not just the last folder.
TEST(SetupAppTest, FirstStartCreatesTheFolderAndTheDatabase) {
  TempDir temp;
  const auto dir = temp.path() / "a" / "b" / "dev.korvale.zontrel";
  auto ctx = setup_app(options_for(dir));
  ASSERT_TRUE(ctx) << error_text(ctx.error());
  EXPECT_EQ(ctx->data_dir, dir);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "korvale.sqlite3"));
  ASSERT_TRUE(ctx->registry);
  EXPECT_FALSE(ctx->registry->has_run("task_a"));
  ASSERT_TRUE(ctx->http);
  // Pins the HTTP defaults set-up chooses: 20 s to connect and 600 s for a whole request.
  EXPECT_EQ(ctx->http->settings().user_agent, "korvale-zontrel/0.1");
  EXPECT_EQ(ctx->http->settings().connect_timeout, std::chrono::seconds(20));
  EXPECT_EQ(ctx->http->settings().request_timeout, std::chrono::seconds(600));
  ASSERT_TRUE(ctx->credentials);
}

// With no data_dir given, set-up places its folder under XDG_DATA_HOME.
TEST(SetupAppTest, DefaultDataFolderFollowsXdgDataHome) {
  TempDir temp;
  const char* old = getenv("XDG_DATA_HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("XDG_DATA_HOME", temp.path().c_str(), 1);
  SetupOptions options;
  options.credentials = std::make_shared<MemoryCredentialStore>();
  auto ctx = setup_app(std::move(options));
  // The variable is restored before any ASSERT, because a failing ASSERT returns early and would
  // leave the changed value for later tests.
  if (saved) {
    setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(ctx) << error_text(ctx.error());
  EXPECT_EQ(ctx->data_dir, temp.path() / "dev.korvale.zontrel");
  EXPECT_TRUE(std::filesystem::exists(temp.path() / "dev.korvale.zontrel" / "korvale.sqlite3"));
}

// A regular file sits where a parent folder must be, so creating the data folder has to fail.
TEST(SetupAppTest, DataFolderThatCannotBeCreatedFails) {
  TempDir temp;
  { std::ofstream(temp.path() / "occupied") << "a file, not a folder"; }
  auto ctx = setup_app(options_for(temp.path() / "occupied" / "data"));
  ASSERT_FALSE(ctx);
  EXPECT_FALSE(ctx.error().message().empty());
}

TEST(SetupAppTest, DatabaseThatCannotBeOpenedFails) {
  TempDir temp;
  // A directory at the database path lets the folder be created and locked but makes opening the
  // database fail; only the prefix of the message is checked because the system's reason can vary.
  std::filesystem::create_directories(temp.path() / "korvale.sqlite3");
  auto ctx = setup_app(options_for(temp.path()));
  ASSERT_FALSE(ctx);
  EXPECT_TRUE(ctx.error().message().starts_with("无法打开数据库文件 " +
                                                (temp.path() / "korvale.sqlite3").string() + ": "))
      << ctx.error().message();
}

// One way of leaving an existing database that set-up must refuse; cause is the exact text
// expected after the file name in the error.
struct RefusedDatabaseCase {
  std::string name;
  // Leaves a database file that set-up must refuse in the data folder.
  std::function<void(const std::filesystem::path& dir)> prepare;
  std::string cause;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const RefusedDatabaseCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedDatabase : public ::testing::TestWithParam<RefusedDatabaseCase> {};

// One message names the file and the cause (the window shows only the
// outermost message), and the file is left byte for byte as it was.
TEST_P(RefusedDatabase, NamesTheFileAndLeavesItUntouched) {
  TempDir temp;
  const auto file = temp.path() / "korvale.sqlite3";
  GetParam().prepare(temp.path());
  // The file is read before set-up so it can be compared byte for byte afterwards; a non-empty
  // copy keeps that comparison meaningful.
  const std::string before = read_bytes(file);
  ASSERT_FALSE(before.empty());

  auto ctx = setup_app(options_for(temp.path()));
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().message(), "无法打开数据库文件 " + file.string() + ": " + GetParam().cause);
  EXPECT_TRUE(read_bytes(file) == before) << "the database file changed";
  // No write-ahead log may appear beside the refused file.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "korvale.sqlite3-wal"));
}

// The name generator turns each case's name into the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(
    SetupAppTest, RefusedDatabase,
    ::testing::Values(
        RefusedDatabaseCase{
            "FromANewerVersion",
            [](const std::filesystem::path& dir) {
              // A running task, which the start-up repair of our version would pause.
              auto ctx = setup_app(options_for(dir));
              ASSERT_TRUE(ctx) << error_text(ctx.error());
              // The first set-up has already created the schema; the raw SQL then adds a project
              // and a running task and raises user_version to 7, past the version 2 that the
              // expected message names.
              auto lock = ctx->db.lock();
              ASSERT_EQ(sqlite3_exec(lock.handle(),
                                     "INSERT INTO projects (id, name, path, created_at) "
                                     "VALUES ('p', 'P', '/p', 'c'); INSERT INTO tasks (id, title, "
                                     "description, project_id, role_id, provider_id, status, "
                                     "created_at, updated_at) VALUES ('t', 'T', 'D', 'p', 'r', "
                                     "'v', 'running', 'c', 'c'); PRAGMA user_version = 7;",
                                     nullptr, nullptr, nullptr),
                        SQLITE_OK);
            },
            "数据库来自更新版本的 Korvale（数据库版本 7，本程序支持到版本 2），未作任何改动"},
        RefusedDatabaseCase{"NotADatabase",
                            [](const std::filesystem::path& dir) {
                              // 4096 bytes of 'x' lack the SQLite header, so SQLite reports "file
                              // is not a database".
                              std::ofstream(dir / "korvale.sqlite3") << std::string(4096, 'x');
                            },
                            "file is not a database"}),
    [](const ::testing::TestParamInfo<RefusedDatabaseCase>& info) { return info.param.name; });

TEST(SetupAppTest, LockThatCannotBeTakenNamesTheFolderAndTheSystemsReason) {
  TempDir temp;
  // A directory at the lock file's path makes opening the lock fail, and the system's reason
  // (EISDIR, "Is a directory") must appear after the folder name.
  std::filesystem::create_directories(temp.path() / kInstanceLockFileName);
  auto ctx = setup_app(options_for(temp.path()));
  ASSERT_FALSE(ctx);
  // One message: the window shows only the outermost one.
  EXPECT_EQ(ctx.error().message(),
            "无法锁定数据文件夹 " + temp.path().string() + ": Is a directory");
}

// A clone shares the registry, HTTP client and credential store pointers with the original, and it
// keeps the folder locked after the original is destroyed.
TEST(SetupAppTest, ClonesShareHandlesAndKeepTheFolderLocked) {
  TempDir temp;
  std::optional<AppState> copy;
  {
    auto ctx = setup_app(options_for(temp.path()));
    ASSERT_TRUE(ctx) << error_text(ctx.error());
    copy.emplace(clone_app_state(*ctx));
    EXPECT_EQ(copy->registry, ctx->registry);
    EXPECT_EQ(copy->http, ctx->http);
    EXPECT_EQ(copy->credentials, ctx->credentials);
    EXPECT_EQ(copy->data_dir, ctx->data_dir);
    // A run inserted through the original is seen through the copy, so both point at one registry
    // and not at two equal ones.
    ASSERT_TRUE(ctx->registry->insert_run("task_a"));
    EXPECT_TRUE(copy->registry->has_run("task_a"));
  }
  // The original is gone; the copy still holds the lock.
  EXPECT_FALSE(other_process_can_lock(temp.path()));
  copy.reset();
  EXPECT_TRUE(other_process_can_lock(temp.path()));
}

TEST(SetupAppTest, SecondProcessOnTheSameFolderIsRefusedBeforeTheDatabase) {
  TempDir temp;
  // The other instance holds the lock file until released.
  testing::LockHolder other(temp.path() / kInstanceLockFileName, O_RDWR | O_CREAT);
  ASSERT_TRUE(other.held());

  auto refused = setup_app(options_for(temp.path()));

  // Released before checking results, so the second set-up below can take the lock.
  other.release();

  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "另一个 Korvale 进程正在使用数据文件夹 " +
                                           temp.path().string() + "，请先关闭它再启动。");
  // Nothing was opened, so nothing was repaired.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "korvale.sqlite3"));

  // Once the other process has ended, set-up goes ahead.
  auto ctx = setup_app(options_for(temp.path()));
  ASSERT_TRUE(ctx) << error_text(ctx.error());
}

// What happens to the database between two starts.
struct LostRowsCase {
  // name labels the case.
  const char* name;
  // Given the database file and a copy of it taken before the tasks existed.
  std::function<void(const std::filesystem::path& file, const std::filesystem::path& backup)>
      change;
};

void PrintTo(const LostRowsCase& c, std::ostream* os) {
  *os << c.name;
}

// Routes the log into the fixture's temporary folder so a test can read what start-up wrote.
class LostTaskRows : public ::testing::TestWithParam<LostRowsCase> {
 protected:
  void SetUp() override {
    auto logger = Logger::open(temp_.path() / "logs", Logger::Options{kLogFileCap, false});
    ASSERT_TRUE(logger) << error_text(logger.error());
    install_logger(*logger);
  }
  // Uninstalled here because temp_ and its log folder are removed with the fixture.
  void TearDown() override { install_logger(nullptr); }

  std::string log_text() { return read_bytes(temp_.path() / "logs" / kLogFileName); }

  TempDir temp_;
};

// The user restores a backup of the database taken before a task existed, or
// deletes the database, between two starts; a folder of their own sits under
// tasks/, and another differs from a task's id only in letter case. Start-up
// deletes none of them: the task's unapplied work stays where it was, and the
// log names each folder it keeps.
TEST_P(LostTaskRows, StartUpKeepsEveryFolderNoTaskNamesAndLogsIt) {
  const auto data = temp_.path() / "data";
  const auto tasks = data / "tasks";
  const auto file = data / kDatabaseFileName;
  const auto backup = temp_.path() / "backup.sqlite3";
  const auto project_dir = temp_.path() / "project";
  std::filesystem::create_directories(project_dir);
  std::ofstream(project_dir / "a.txt") << "a";

  Project project{new_id("proj"), "p", project_dir.string(), "", false, true, now_rfc3339()};
  // cased is stored on the first start, before the backup is taken, so its row survives a restore;
  // a folder whose name differs from its id only in letter case must still count as unnamed.
  Task cased;
  {
    auto ctx = setup_app(options_for(data));
    ASSERT_TRUE(ctx) << error_text(ctx.error());
    ASSERT_TRUE(insert_project(ctx->db, project));
    cased = testing::store_task(ctx->db, project.id, "role_debugger", "prov_x", "completed");
  }
  // The backup is taken before task exists, so restoring it loses task's row but keeps its folder.
  std::filesystem::copy_file(file, backup);

  Task task;
  {
    auto ctx = setup_app(options_for(data));
    ASSERT_TRUE(ctx) << error_text(ctx.error());
    task = testing::store_task(ctx->db, project.id, "role_debugger", "prov_x", "completed");
    // Creates tasks/<id> with a base copy of the project and a workspace, as the checks below on
    // base/a.txt and workspace/work2.txt rely on.
    auto workspace = prepare_workspace(project_dir, tasks / task.id, true);
    ASSERT_TRUE(workspace) << error_text(workspace.error());
    ASSERT_TRUE(update_task_workspace(ctx->db, task.id, workspace->string()));
    std::ofstream(*workspace / "work2.txt") << "the agent's work";
  }
  std::filesystem::create_directories(tasks / "notes");
  std::ofstream(tasks / "notes" / "todo.txt") << "mine";
  std::string other_case = cased.id;
  // Flips the case of each letter, e.g. "aB3" becomes "Ab3"; digits and other characters stay as
  // they are.
  for (char& c : other_case) c = std::isupper(c) ? std::tolower(c) : std::toupper(c);
  std::filesystem::create_directories(tasks / other_case / "workspace");
  std::ofstream(tasks / other_case / "workspace" / "work3.txt") << "more work";

  GetParam().change(file, backup);

  auto ctx = setup_app(options_for(data));
  ASSERT_TRUE(ctx) << error_text(ctx.error());
  // Any deletion start-up began must finish before the folders are checked, or a pending removal
  // could go unseen.
  wait_for_background_removals();
  EXPECT_EQ(read_bytes(tasks / task.id / "workspace" / "work2.txt"), "the agent's work");
  EXPECT_EQ(read_bytes(tasks / task.id / "base" / "a.txt"), "a");
  EXPECT_EQ(read_bytes(tasks / "notes" / "todo.txt"), "mine");
  EXPECT_EQ(read_bytes(tasks / other_case / "workspace" / "work3.txt"), "more work");
  const std::string log = log_text();
  // Each kept folder needs its own "kept <path>: " entry in the log.
  for (const std::string& name : {task.id, std::string("notes"), other_case}) {
    EXPECT_NE(log.find("kept " + (tasks / name).string() + ": "), std::string::npos)
        << name << " in\n"
        << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    SetupAppTest, LostTaskRows,
    ::testing::Values(
        LostRowsCase{"BackupRestored",
                     [](const std::filesystem::path& file, const std::filesystem::path& backup) {
                       std::filesystem::copy_file(
                           backup, file, std::filesystem::copy_options::overwrite_existing);
                     }},
        LostRowsCase{"DatabaseDeleted",
                     [](const std::filesystem::path& file, const std::filesystem::path&) {
                       // With the file gone, set-up creates an empty database, so no task row
                       // names any folder.
                       std::filesystem::remove(file);
                     }}),
    [](const ::testing::TestParamInfo<LostRowsCase>& info) { return info.param.name; });

// What a removal killed midway left (a task folder renamed to
// "<id>.removing" and marked) is still deleted at start-up, without following
// a link out of it; a folder the program did not rename that way is not, even
// under a name of that form.
TEST(SetupAppTest, StartUpDeletesOnlyTheRemovalLeftovers) {
  TempDir temp;
  const auto tasks = temp.path() / "data" / "tasks";
  const std::string removed = new_id("task");
  std::filesystem::create_directories(tasks / removed / "base");
  std::ofstream(tasks / removed / "base" / "a.txt") << "a";
  std::filesystem::create_directories(temp.path() / "outside");
  std::ofstream(temp.path() / "outside" / "dep.js") << "dep";
  std::filesystem::create_directories(tasks / removed / "workspace");
  std::filesystem::create_directory_symlink(temp.path() / "outside",
                                            tasks / removed / "workspace" / "node_modules");
  // Renames the folder to "<id>.removing" and marks it, as an interrupted removal would leave it.
  ASSERT_TRUE(retire_task_dir(tasks / removed));
  // Has exactly the leftover name form but was never marked, so it must be kept.
  const std::string users = new_id("task") + ".removing";
  for (const std::string& name :
       {std::string("my notes.removing"), std::string("My_Backup.removing"), users}) {
    std::filesystem::create_directories(tasks / name);
    std::ofstream(tasks / name / "thesis.tex") << "mine";
  }

  auto ctx = setup_app(options_for(temp.path() / "data"));
  ASSERT_TRUE(ctx) << error_text(ctx.error());
  wait_for_background_removals();
  EXPECT_FALSE(std::filesystem::exists(tasks / (removed + ".removing")));
  // The symlinked target outside tasks/ survives, so the deletion removed the link without
  // following it.
  EXPECT_TRUE(std::filesystem::exists(temp.path() / "outside" / "dep.js"));
  for (const std::string& name :
       {std::string("my notes.removing"), std::string("My_Backup.removing"), users}) {
    EXPECT_EQ(read_bytes(tasks / name / "thesis.tex"), "mine") << name;
  }
}

// A folder name with a line break, or any other control character, cannot
// end the log line that names it nor start a forged one.
TEST(SetupAppTest, TheLogEscapesTheNamesOfTheFoldersItKeeps) {
  TempDir temp;
  auto logger = Logger::open(temp.path() / "logs", Logger::Options{kLogFileCap, false});
  ASSERT_TRUE(logger) << error_text(logger.error());
  install_logger(*logger);
  const auto tasks = temp.path() / "data" / "tasks";
  // The name holds a line break, a tab and a backslash, and after the break it imitates a whole
  // log line.
  const std::string forged = "x\n[2026-12-14][13:00:00][app_lib::startup][ERROR] forged line\t\\";
  std::filesystem::create_directories(tasks / forged);

  auto ctx = setup_app(options_for(temp.path() / "data"));
  // Uninstalled before any ASSERT so a failure cannot leave the logger writing into this test's
  // folder.
  install_logger(nullptr);
  ASSERT_TRUE(ctx) << error_text(ctx.error());
  const std::string log = read_bytes(temp.path() / "logs" / kLogFileName);
  EXPECT_EQ(log.find("\n[2026-12-14]"), std::string::npos) << log;
  // Control characters appear escaped: the break as \n, the tab as \t and the backslash doubled.
  EXPECT_NE(log.find("kept " + tasks.string() +
                     "/x\\n[2026-12-14][13:00:00][app_lib::startup][ERROR] forged line\\t\\\\: "),
            std::string::npos)
      << log;
  // A single newline means the whole log is the one "kept" line, so the name could not start a
  // second line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(SetupAppTest, RunningInstanceKeepsAnotherProcessOut) {
  TempDir temp;
  auto ctx = setup_app(options_for(temp.path()));
  ASSERT_TRUE(ctx) << error_text(ctx.error());
  // While the set-up result is alive, its lock shuts out another process.
  EXPECT_FALSE(other_process_can_lock(temp.path()));
}

}  // namespace
}  // namespace korvale
