// A process killed while it removes a project or deletes a task: after any
// kill, either the removal finished (the rows and every folder of the tasks
// gone, their kept copies included) or the rows are still there and so is
// every folder they need (a direct task's baseline above all), so that the
// task can still be discarded.

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/project_commands.h"
#include "commands/review_commands.h"
#include "commands/task_commands.h"
#include "db/ids.h"
#include "db/project_store.h"
#include "db/task_store.h"
#include "secrets/credential_store.h"
#include "startup/setup.h"
#include "support/child_run.h"
#include "support/temp_dir.h"
#include "support/type_change.h"
#include "workspace/paths.h"
#include "workspace/task_folder.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVar = "KORVALE_TEST_REMOVAL_CHILD";

SetupOptions options_for(const fs::path& dir) {
  SetupOptions options;
  options.data_dir = dir;
  options.credentials = std::make_shared<MemoryCredentialStore>();
  return options;
}

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The child mode: "<data>|project|<id>" removes the project, "<data>|task|<id>"
// deletes the task; then it waits for the background removal and exits.
TEST(RemovalChild, Removes) {
  const char* order = std::getenv(kChildVar);
  if (order == nullptr) GTEST_SKIP() << "child mode only";
  const std::string text(order);
  const auto first = text.find('|');
  const auto second = text.find('|', first + 1);
  auto ctx = setup_app(options_for(text.substr(0, first)));
  ASSERT_TRUE(ctx) << error_text(ctx.error());
  const std::string kind = text.substr(first + 1, second - first - 1);
  const std::string id = text.substr(second + 1);
  auto removed = kind == "project" ? remove_project(*ctx, id) : delete_task(*ctx, id);
  ASSERT_TRUE(removed) << error_text(removed.error());
  wait_for_background_removals();
}

struct KillCase {
  const char* name;
  bool remove_project;  // else delete_task of the isolated task
  const char* kill_at;  // empty: the child runs to its end
  bool removed;         // what the next start finds: removed, or all still there
};

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.name;
}

// A project with a direct task that changed it (a.txt modified, c.txt added)
// and an isolated task with a working copy and a copy a killed preparation
// left aside (`<id>.kept-1`).
class RemovalKilledMidway : public ::testing::TestWithParam<KillCase> {
 protected:
  void SetUp() override {
    write(project_dir_ / "a.txt", "a\n");
    write(project_dir_ / "b/b.txt", "b\n");
    original_ = testing::snapshot_tree(project_dir_);
    auto ctx = setup_app(options_for(data_));
    ASSERT_TRUE(ctx) << error_text(ctx.error());
    Project project{new_id("proj"), "p", project_dir_.string(), "", false, true, now_rfc3339()};
    ASSERT_TRUE(insert_project(ctx->db, project));
    project_id_ = project.id;
    direct_id_ = store_task(*ctx, "direct");
    isolated_id_ = store_task(*ctx, "isolated");
    write(tasks_ / (isolated_id_ + ".kept-1") / "workspace" / "old.txt", "older work\n");
    write(project_dir_ / "a.txt", "the direct task's a\n");
    write(project_dir_ / "c.txt", "the direct task's c\n");
    changed_ = testing::snapshot_tree(project_dir_);
    folders_before_ = testing::snapshot_tree(tasks_);
  }

  std::string store_task(const AppState& ctx, const std::string& mode) {
    Task task;
    task.id = new_id("task");
    task.title = mode;
    task.description = "d";
    task.project_id = project_id_;
    task.role_id = "role_debugger";
    task.role_version = 1;
    task.provider_id = "prov_x";
    task.model = "m";
    task.status = "completed";
    task.workspace_mode = mode;
    task.created_at = task.updated_at = now_rfc3339();
    EXPECT_TRUE(insert_task(ctx.db, task, nlohmann::json::array()));
    auto workspace = prepare_workspace(project_dir_, *task_dir(data_, task.id), mode == "isolated");
    EXPECT_TRUE(workspace) << error_text(workspace.error());
    if (workspace) {
      EXPECT_TRUE(update_task_workspace(ctx.db, task.id, workspace->string()));
    }
    return task.id;
  }

  // Runs the removal in a child that the kill point ends (or that ends by
  // itself), then starts the program again.
  void run_removal() {
    const KillCase& c = GetParam();
    const std::string order = data_.string() + (c.remove_project ? "|project|" : "|task|") +
                              (c.remove_project ? project_id_ : isolated_id_);
    std::vector<std::string> env{std::string(kChildVar) + "=" + order};
    if (*c.kill_at != '\0') env.push_back(std::string("KORVALE_TEST_KILL_AT=") + c.kill_at);
    const int status = testing::run_test_as_child("RemovalChild.Removes", env);
    if (*c.kill_at != '\0') {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    auto ctx = setup_app(options_for(data_));
    ASSERT_TRUE(ctx) << error_text(ctx.error());
    ctx_.emplace(std::move(*ctx));
    wait_for_background_removals();
  }

  bool task_row(const std::string& id) { return *task_exists(ctx_->db, id); }

  testing::TempDir tmp_;
  fs::path data_ = tmp_.path() / "data";
  fs::path tasks_ = data_ / "tasks";
  fs::path project_dir_ = tmp_.path() / "project";
  std::string project_id_, direct_id_, isolated_id_;
  testing::TreeSnapshot original_, changed_, folders_before_;
  std::optional<AppState> ctx_;
};

TEST_P(RemovalKilledMidway, FinishesOrLeavesEverythingTheTasksNeed) {
  ASSERT_NO_FATAL_FAILURE(run_removal());
  const KillCase& c = GetParam();
  EXPECT_EQ(testing::snapshot_tree(project_dir_), changed_);
  if (c.removed) {
    EXPECT_EQ(get_project(ctx_->db, project_id_).has_value(), !c.remove_project);
    EXPECT_FALSE(task_row(isolated_id_));
    EXPECT_EQ(task_row(direct_id_), !c.remove_project);
    // Nothing of the removed tasks is left, their kept copies included.
    testing::TreeSnapshot left;
    if (!c.remove_project) {
      for (const auto& [key, entry] : folders_before_) {
        if (key.starts_with(direct_id_)) left[key] = entry;
      }
    }
    EXPECT_EQ(testing::snapshot_tree(tasks_), left);
    return;
  }
  // Not removed: every row and every folder as it was, no leftover beside.
  ASSERT_TRUE(get_project(ctx_->db, project_id_).has_value());
  EXPECT_TRUE(task_row(direct_id_));
  EXPECT_TRUE(task_row(isolated_id_));
  EXPECT_EQ(testing::snapshot_tree(tasks_), folders_before_);
  // The direct task can still take its changes back.
  auto discarded = discard_task(*ctx_, direct_id_);
  ASSERT_TRUE(discarded) << error_text(discarded.error());
  EXPECT_EQ(testing::snapshot_tree(project_dir_), original_);
  auto deleted = delete_task(*ctx_, isolated_id_);
  ASSERT_TRUE(deleted) << error_text(deleted.error());
  wait_for_background_removals();
  EXPECT_TRUE(testing::snapshot_tree(tasks_).empty());
}

// The project's tasks are loaded in no set order; each of the three folders
// (two task folders and one kept copy) renamed away may be the last before
// the kill.
INSTANTIATE_TEST_SUITE_P(
    Kills, RemovalKilledMidway,
    ::testing::Values(
        KillCase{"remove_project_after_first_rename", true, "task-folder-retired:1", false},
        KillCase{"remove_project_after_second_rename", true, "task-folder-retired:2", false},
        KillCase{"remove_project_after_last_rename", true, "task-folder-retired:3", false},
        KillCase{"remove_project_at_background_removal", true, "background-removal:1", true},
        KillCase{"remove_project_at_second_background_removal", true, "background-removal:2", true},
        KillCase{"remove_project_not_killed", true, "", true},
        KillCase{"delete_task_after_first_rename", false, "task-folder-retired:1", false},
        KillCase{"delete_task_after_kept_copy_rename", false, "task-folder-retired:2", false},
        KillCase{"delete_task_at_background_removal", false, "background-removal:1", true},
        KillCase{"delete_task_not_killed", false, "", true}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvale
