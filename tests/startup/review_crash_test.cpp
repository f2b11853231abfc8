// A process killed while it deletes the folder of an applied task: the task is
// already "applied", and the next start-up deletes the renamed leftover.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/review_commands.h"
#include "db/ids.h"
#include "db/project_store.h"
#include "db/run_event_store.h"
#include "db/task_store.h"
#include "secrets/credential_store.h"
#include "startup/setup.h"
#include "support/child_run.h"
#include "support/temp_dir.h"
#include "workspace/paths.h"
#include "workspace/task_folder.h"

extern char** environ;

namespace korvale {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVar = "KORVALE_TEST_REVIEW_COMMAND_CHILD";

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

// The child mode: applies the task named in the environment, waits for the
// background removal (which the kill point ends), then exits.
TEST(ReviewCommandChild, AppliesTheTask) {
  const char* spec = std::getenv(kChildVar);
  if (spec == nullptr) GTEST_SKIP() << "child mode only";
  const std::string text(spec);
  const auto bar = text.find('|');
  auto ctx = setup_app(options_for(text.substr(0, bar)));
  ASSERT_TRUE(ctx) << error_text(ctx.error());
  auto applied = apply_task(*ctx, text.substr(bar + 1), false);
  ASSERT_TRUE(applied) << error_text(applied.error());
  wait_for_background_removals();
}

int run_child(const std::string& spec, const std::string& kill_at) {
  return testing::run_test_as_child(
      "ReviewCommandChild.AppliesTheTask",
      {std::string(kChildVar) + "=" + spec, "KORVALE_TEST_KILL_AT=" + kill_at});
}

TEST(KilledRemoval, TheTaskStaysAppliedAndStartUpSweepsTheLeftover) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path project_dir = tmp.path() / "project";
  write(project_dir / "a.txt", "a\n");
  std::string task_id;
  fs::path folder;
  {
    auto ctx = setup_app(options_for(data));
    ASSERT_TRUE(ctx) << error_text(ctx.error());
    Project project{new_id("proj"), "p", project_dir.string(), "", false, true, now_rfc3339()};
    ASSERT_TRUE(insert_project(ctx->db, project));
    Task task;
    task.id = task_id = new_id("task");
    task.title = "t";
    task.description = "d";
    task.project_id = project.id;
    task.role_id = "role_debugger";
    task.role_version = 1;
    task.provider_id = "prov_x";
    task.model = "m";
    task.status = "completed";
    task.workspace_mode = "isolated";
    task.created_at = task.updated_at = now_rfc3339();
    ASSERT_TRUE(insert_task(ctx->db, task, nlohmann::json::array()));
    folder = *task_dir(data, task.id);
    auto workspace = prepare_workspace(project_dir, folder, true);
    ASSERT_TRUE(workspace);
    ASSERT_TRUE(update_task_workspace(ctx->db, task.id, workspace->string()));
    write(*workspace / "a.txt", "task\n");
  }

  const int status = run_child(data.string() + "|" + task_id, "background-removal:1");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  fs::path leftover = folder;
  leftover += ".removing";
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(leftover));
  std::ifstream in(project_dir / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "task\n");

  auto ctx = setup_app(options_for(data));
  ASSERT_TRUE(ctx) << error_text(ctx.error());
  auto task = get_task(ctx->db, task_id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, "applied");
  auto events = load_task_events(ctx->db, task_id);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().message, "已将 1 个文件的修改应用到项目");

  wait_for_background_removals();
  EXPECT_FALSE(fs::exists(leftover));
}

}  // namespace
}  // namespace korvale
