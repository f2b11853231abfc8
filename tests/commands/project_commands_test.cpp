/*
 * Tests the project commands: adding a project folder (stack detection, path resolution, refusal
 * of non-folders and of folders overlapping the data folder), removing a project together with its
 * tasks, and deleting single tasks. The fixture builds on the task command fixture and puts the
 * data folder and a projects folder side by side under the temporary directory. Helpers create
 * project folders on disk, add them through add_project and read the stored row back by its
 * resolved path. Task helpers give each task a folder with a base file, can record a workspace
 * path, and then force the workspace mode with raw SQL. Many tests end by taking the registry's
 * finalizing mark for a task, which proves the command released it.
 */
#include "commands/project_commands.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include "commands/task_commands.h"
#include "db/project_store.h"
#include "db/run_event_store.h"
#include "db/task_store.h"
#include "task_test_fixture.h"
#include "workspace/paths.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first so a nested path such as base/a.txt can be written in one call.
// The default content is one byte, so the file is never empty.
void touch(const fs::path& path, const std::string& content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs raw SQL under the database lock to set columns the store functions give no setter for, and
// attaches the SQL text to the failure message. An ASSERT inside a void helper returns only from
// the helper, so the calling test goes on running.
void exec_sql(const Database& db, const std::string& sql) {
  auto lock = db.lock();
  ASSERT_EQ(sqlite3_exec(lock.handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

// Expects a failed command and returns its error text. If the command succeeded instead, the
// failure is recorded with the reply dumped, and an empty string is returned so the caller's
// comparison fails as well.
std::string message_of(const CommandResult& result) {
  EXPECT_FALSE(result.has_value()) << result->dump();
  return result ? std::string() : error_text(result.error());
}

class ProjectCommandsTest : public testing::TaskCommandFixture {
 protected:
  ProjectCommandsTest() {
    // Projects live beside the data folder, never inside it.
    ctx_.data_dir = dir_.path() / "data";
    fs::create_directories(ctx_.data_dir);
    projects_ = dir_.path() / "projects";
    fs::create_directories(projects_);
  }

  // Creates projects_/name with the listed one-byte files and returns the path unresolved, so
  // tests can compare it against fs::canonical themselves.
  fs::path make_project(const std::string& name, const std::vector<std::string>& files = {}) {
    fs::path folder = projects_ / name;
    fs::create_directories(folder);
    for (const auto& file : files) touch(folder / file);
    return folder;
  }

  // Looks the row up by the path the reply reports, which is the resolved one, not the path that
  // was given. On any failure the expectation is recorded and a default Project is returned so the
  // test can continue.
  Project add(const fs::path& path) {
    auto added = add_project(ctx_, path.string());
    EXPECT_TRUE(added.has_value()) << error_text(added.error());
    auto stored = find_project_by_path(ctx_.db, added ? (*added)["path"].get<std::string>() : "");
    EXPECT_TRUE(stored.has_value() && stored->has_value());
    return stored && *stored ? **stored : Project{};
  }

  // Writes base/a.txt so the task folder exists on disk. A workspace path is only recorded; that
  // folder is never created. The mode is set afterwards by SQL because add_task takes none. Mode
  // and id are pasted into the SQL text, so neither may contain a quote.
  Task add_task_with_folder(const std::string& project_id, const std::string& mode,
                            const std::string& status, bool with_workspace) {
    Task task = add_task(project_id, "role_debugger", "prov_x", status);
    auto folder = task_dir(ctx_.data_dir, task.id);
    EXPECT_TRUE(folder.has_value());
    touch(*folder / "base" / "a.txt");
    if (with_workspace) {
      EXPECT_TRUE(update_task_workspace(ctx_.db, task.id, (*folder / "workspace").string()));
    }
    exec_sql(ctx_.db,
             "UPDATE tasks SET workspace_mode = '" + mode + "' WHERE id = '" + task.id + "'");
    return task;
  }

  fs::path projects_;
};

// One stack-detection case: the entries to create inside the project folder, the label the reply
// must carry, and the git flag it must carry.
struct StackCase {
  std::vector<std::string> entries;  // a trailing "/" makes a folder
  std::string stack;
  bool git;
};

class DetectStackTest : public ProjectCommandsTest,
                        public ::testing::WithParamInterface<StackCase> {};

// Entries ending in "/" become folders and all others become files. The reply of add_project
// itself must already carry the label and the flag.
TEST_P(DetectStackTest, LabelsFollowTheMarkerTableThenGit) {
  const StackCase& c = GetParam();
  fs::path folder = make_project("p");
  for (const auto& entry : c.entries) {
    if (entry.ends_with("/")) {
      fs::create_directories(folder / entry);
    } else {
      touch(folder / entry);
    }
  }
  auto added = add_project(ctx_, folder.string());
  ASSERT_TRUE(added.has_value()) << error_text(added.error());
  EXPECT_EQ((*added)["stack"], c.stack);
  EXPECT_EQ((*added)["git"], c.git);
}

INSTANTIATE_TEST_SUITE_P(
    Markers, DetectStackTest,
    ::testing::Values(
        StackCase{{".git/", "tsconfig.json", "package.json"}, "Node.js · TypeScript · Git", true},
        StackCase{{"setup.py", "requirements.txt"}, "Python", false},
        StackCase{{".git/"}, "Git", true}, StackCase{{".git"}, "Git", true},
        StackCase{{}, "", false},
        StackCase{{"composer.json", "go.mod", "Cargo.toml", "build.gradle.kts", "global.json/"},
                  "Rust · Go · Java · .NET · PHP",
                  false}));

// The path is padded with tabs, ASCII spaces and an ideographic space (U+3000), so trimming must
// cover all of them. The reply keys must come in exactly this order, and the reply must equal
// project_to_json of the stored row.
TEST_F(ProjectCommandsTest, AddProjectRepliesTheStoredRecord) {
  fs::path folder = make_project("demo", {"package.json"});
  auto added = add_project(ctx_, "  \t" + folder.string() + " \u3000");
  ASSERT_TRUE(added.has_value()) << error_text(added.error());
  const auto& reply = *added;
  std::vector<std::string> keys;
  for (const auto& item : reply.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "stack", "git", "available",
                                            "createdAt"}));
  EXPECT_TRUE(reply["id"].get<std::string>().starts_with("proj_"));
  EXPECT_EQ(reply["name"], "demo");
  EXPECT_EQ(reply["path"], fs::canonical(folder).string());
  EXPECT_EQ(reply["available"], true);

  auto stored = get_project(ctx_.db, reply["id"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(project_to_json(*stored), reply);
}

// The first add goes through a directory symlink and stores the link's resolved target. A trailing
// slash, the link itself and a "." component all resolve to that same path, so each later add is
// refused as already added.
TEST_F(ProjectCommandsTest, SameFolderByAnotherSpellingIsAlreadyAdded) {
  fs::path folder = make_project("demo");
  fs::create_directory_symlink(folder, projects_ / "link");
  Project first = add(projects_ / "link");
  EXPECT_EQ(first.path, fs::canonical(folder).string());

  EXPECT_EQ(message_of(add_project(ctx_, folder.string() + "/")), "该项目已添加");
  EXPECT_EQ(message_of(add_project(ctx_, (projects_ / "link").string())), "该项目已添加");
  EXPECT_EQ(message_of(add_project(ctx_, (projects_ / "." / "demo").string())), "该项目已添加");
}

// A regular file is refused with a message that names its resolved path. A missing path and blank
// input both surface the system's error text. The final check shows that none of the refused adds
// left a row.
TEST_F(ProjectCommandsTest, PathsThatAreNoFolderAreRefused) {
  touch(projects_ / "file.txt");
  EXPECT_EQ(message_of(add_project(ctx_, (projects_ / "file.txt").string())),
            "目录不存在或不可访问：" + fs::canonical(projects_ / "file.txt").string());
  EXPECT_EQ(message_of(add_project(ctx_, (projects_ / "missing").string())),
            "No such file or directory");
  EXPECT_EQ(message_of(add_project(ctx_, "   ")), "No such file or directory");
  // Only the text before a NUL byte would name an existing folder.
  EXPECT_EQ(message_of(add_project(ctx_, projects_.string() + std::string("\0/x", 3))),
            "Invalid argument");
  auto all = load_projects(ctx_.db);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

// The data folder, a folder inside it, its parent and the filesystem root are all refused. So a
// path is refused when it equals the data folder, lies inside it or contains it.
TEST_F(ProjectCommandsTest, FoldersOverlappingTheDataFolderAreRefused) {
  fs::create_directories(ctx_.data_dir / "tasks" / "inner");
  for (const fs::path& path :
       {ctx_.data_dir, ctx_.data_dir / "tasks" / "inner", dir_.path(), fs::path("/")}) {
    EXPECT_EQ(message_of(add_project(ctx_, path.string())), "不能添加包含 Korvale 数据目录的路径")
        << path;
  }
  // A sibling whose name merely begins with the data folder's is not inside it.
  fs::create_directories(dir_.path() / "data2");
  EXPECT_TRUE(add_project(ctx_, (dir_.path() / "data2").string()).has_value());
}

// Here data_dir is itself a symlink, yet the real folder it points to is still refused, so the
// check resolves the data folder as well as the given path.
TEST_F(ProjectCommandsTest, DataFolderReachedThroughALinkIsStillRefused) {
  fs::create_directory_symlink(ctx_.data_dir, projects_ / "data-link");
  ctx_.data_dir = projects_ / "data-link";
  EXPECT_EQ(message_of(add_project(ctx_, (dir_.path() / "data").string())),
            "不能添加包含 Korvale 数据目录的路径");
}

// An unknown id is no error: the reply is null and other projects stay stored.
TEST_F(ProjectCommandsTest, RemoveProjectOfUnknownIdRepliesNull) {
  Project kept = add(make_project("kept"));
  auto removed = remove_project(ctx_, "proj_unknown");
  ASSERT_TRUE(removed.has_value()) << error_text(removed.error());
  EXPECT_TRUE(removed->is_null());
  EXPECT_TRUE(get_project(ctx_.db, kept.id).has_value());
}

// Two tasks with different modes and statuses, one of them with a run event, are all removed: both
// task folders, the project row, both task rows and the events. Afterwards get_project reports the
// project as not found.
TEST_F(ProjectCommandsTest, RemoveProjectDeletesFoldersAndRows) {
  Project project = add(make_project("demo"));
  Task first = add_task_with_folder(project.id, "isolated", "completed", true);
  Task second = add_task_with_folder(project.id, "direct", "paused", true);
  ASSERT_TRUE(insert_run_event(ctx_.db, first.id, "status", "x", std::nullopt));

  auto removed = remove_project(ctx_, project.id);
  ASSERT_TRUE(removed.has_value()) << error_text(removed.error());
  EXPECT_TRUE(removed->is_null());
  EXPECT_FALSE(fs::exists(*task_dir(ctx_.data_dir, first.id)));
  EXPECT_FALSE(fs::exists(*task_dir(ctx_.data_dir, second.id)));
  auto gone = get_project(ctx_.db, project.id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(error_text(gone.error()), "项目不存在");
  EXPECT_FALSE(get_task(ctx_.db, first.id).has_value());
  EXPECT_FALSE(get_task(ctx_.db, second.id).has_value());
  EXPECT_TRUE(events().empty());
  // The marks are gone with the command.
  EXPECT_EQ(ctx_.registry->try_begin_finalizing(first.id), FinalizeStart::Started);
}

// One task registered as running blocks the whole removal. The idle task's folder, rows and
// finalizing mark are left as they were.
TEST_F(ProjectCommandsTest, RemoveProjectWithARunningTaskRemovesNothing) {
  Project project = add(make_project("demo"));
  Task idle = add_task_with_folder(project.id, "isolated", "completed", true);
  Task busy = add_task_with_folder(project.id, "isolated", "running", true);
  ASSERT_TRUE(ctx_.registry->insert_run(busy.id).has_value());

  EXPECT_EQ(message_of(remove_project(ctx_, project.id)), "该项目有正在运行的任务，请先暂停");
  EXPECT_TRUE(fs::exists(*task_dir(ctx_.data_dir, idle.id)));
  EXPECT_TRUE(fs::exists(*task_dir(ctx_.data_dir, busy.id)));
  EXPECT_TRUE(get_project(ctx_.db, project.id).has_value());
  EXPECT_TRUE(get_task(ctx_.db, idle.id).has_value());
  // A mark taken before the refusal was released again.
  EXPECT_EQ(ctx_.registry->try_begin_finalizing(idle.id), FinalizeStart::Started);
  ctx_.registry->remove_run(busy.id);
}

TEST_F(ProjectCommandsTest, RemoveProjectKeepsRowsWhenAFolderCannotBeRemoved) {
  Project project = add(make_project("demo"));
  // A task id that is no valid folder name makes the removal fail.
  Task task = add_task(project.id, "role_debugger", "prov_x");
  // The id is changed by raw SQL because add_task generates its own ids. Resolving the task folder
  // for an id that contains a slash fails with the invalid-id message, and the project and task
  // rows are kept.
  exec_sql(ctx_.db, "UPDATE tasks SET id = 'bad/id' WHERE id = '" + task.id + "'");
  EXPECT_EQ(message_of(remove_project(ctx_, project.id)), "无效的任务 ID");
  EXPECT_TRUE(get_project(ctx_.db, project.id).has_value());
  EXPECT_TRUE(get_task(ctx_.db, "bad/id").has_value());
}

// One delete case: the workspace mode, the task status, whether a workspace path is recorded, and
// whether deletion must be refused.
struct DeleteCase {
  std::string mode;
  std::string status;
  bool with_workspace;
  bool refused;
};

class DeleteTaskRuleTest : public ProjectCommandsTest,
                           public ::testing::WithParamInterface<DeleteCase> {};

// A refused delete keeps both the row and the folder; an allowed delete replies null and removes
// both. Either way the finalizing mark is free afterwards.
TEST_P(DeleteTaskRuleTest, DirectTasksMustBeReviewedFirst) {
  const DeleteCase& c = GetParam();
  Project project = add(make_project("demo"));
  Task task = add_task_with_folder(project.id, c.mode, c.status, c.with_workspace);
  auto deleted = delete_task(ctx_, task.id);
  if (c.refused) {
    EXPECT_EQ(message_of(deleted), "该任务直接修改了项目目录，请先选择「保留修改」或「放弃修改」");
    EXPECT_TRUE(get_task(ctx_.db, task.id).has_value());
    EXPECT_TRUE(fs::exists(*task_dir(ctx_.data_dir, task.id)));
  } else {
    ASSERT_TRUE(deleted.has_value()) << error_text(deleted.error());
    EXPECT_TRUE(deleted->is_null());
    EXPECT_FALSE(get_task(ctx_.db, task.id).has_value());
    EXPECT_FALSE(fs::exists(*task_dir(ctx_.data_dir, task.id)));
  }
  EXPECT_EQ(ctx_.registry->try_begin_finalizing(task.id), FinalizeStart::Started);
}

// Only direct tasks with a workspace that are completed or failed are refused. Applied or
// discarded direct tasks, a paused direct task without a workspace, and isolated tasks in any
// listed status are all deleted.
INSTANTIATE_TEST_SUITE_P(Statuses, DeleteTaskRuleTest,
                         ::testing::Values(DeleteCase{"direct", "completed", true, true},
                                           DeleteCase{"direct", "failed", true, true},
                                           DeleteCase{"direct", "applied", true, false},
                                           DeleteCase{"direct", "discarded", true, false},
                                           DeleteCase{"direct", "paused", false, false},
                                           DeleteCase{"isolated", "completed", true, false},
                                           DeleteCase{"isolated", "paused", true, false}));

// The registered run is checked before anything else, so the folder survives. Once the run is
// removed, an unknown id yields the not-found message.
TEST_F(ProjectCommandsTest, DeleteTaskChecksRunFirstThenExistence) {
  Project project = add(make_project("demo"));
  Task task = add_task_with_folder(project.id, "isolated", "running", true);
  ASSERT_TRUE(ctx_.registry->insert_run(task.id).has_value());
  EXPECT_EQ(message_of(delete_task(ctx_, task.id)), "请先暂停任务");
  EXPECT_TRUE(fs::exists(*task_dir(ctx_.data_dir, task.id)));
  ctx_.registry->remove_run(task.id);

  EXPECT_EQ(message_of(delete_task(ctx_, "task_missing")), "任务不存在");
}

// This task never got a folder on disk, yet deleting it still removes the row and its run events.
TEST_F(ProjectCommandsTest, DeleteTaskWhoseFolderIsGoneStillDeletesTheRow) {
  Project project = add(make_project("demo"));
  Task task = add_task(project.id, "role_debugger", "prov_x", "failed");
  ASSERT_TRUE(insert_run_event(ctx_.db, task.id, "error", "任务失败", std::nullopt));
  auto deleted = delete_task(ctx_, task.id);
  ASSERT_TRUE(deleted.has_value()) << error_text(deleted.error());
  EXPECT_FALSE(get_task(ctx_.db, task.id).has_value());
  auto events = load_task_events(ctx_.db, task.id);
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(events->empty());
}

// While the finalizing mark is held, delete is refused and the row stays. The test releases the
// mark at its end.
TEST_F(ProjectCommandsTest, DeleteTaskWhileAReviewHoldsTheTaskIsRefused) {
  Project project = add(make_project("demo"));
  Task task = add_task_with_folder(project.id, "isolated", "completed", true);
  ASSERT_EQ(ctx_.registry->try_begin_finalizing(task.id), FinalizeStart::Started);
  EXPECT_EQ(message_of(delete_task(ctx_, task.id)), "任务正在处理中，请稍后再试");
  EXPECT_TRUE(get_task(ctx_.db, task.id).has_value());
  ctx_.registry->end_finalizing(task.id);
}

}  // namespace
}  // namespace korvale
