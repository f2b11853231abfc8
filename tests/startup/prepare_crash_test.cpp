// A process killed while it copies a project for a new task: after the user
// deletes a project file that the partial copy already held, continuing,
// reviewing, applying and discarding the task behave as if the task did
// nothing to that file.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/review_commands.h"
#include "commands/task_commands.h"
#include "db/ids.h"
#include "db/project_store.h"
#include "db/provider_store.h"
#include "db/task_store.h"
#include "secrets/credential_store.h"
#include "secrets/provider_token.h"
#include "startup/setup.h"
#include "support/child_run.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "workspace/task_folder.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVar = "KORVALE_TEST_PREPARE_CHILD";
constexpr int kProjectFiles = 300;
constexpr const char* kProviderId = "prov_local";

SetupOptions options_for(const fs::path& dir) {
  SetupOptions options;
  options.data_dir = dir;
  auto credentials = std::make_shared<MemoryCredentialStore>();
  EXPECT_TRUE(save_provider_token(*credentials, kProviderId, "sk-test"));
  options.credentials = std::move(credentials);
  return options;
}

// Polls until the task's run has left the registry and written its final
// status; the bound only keeps a broken build from hanging.
bool wait_for_run_end(const AppState& ctx, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (!ctx.registry->has_run(id)) {
      auto task = get_task(ctx.db, id);
      if (!task || (task->status != "preparing" && task->status != "running" &&
                    task->status != "approval")) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The child mode: creates a task of the project named in the environment and
// waits for its run, which a kill point ends while it copies the project.
TEST(PrepareChild, CreatesTheTask) {
  const char* spec = std::getenv(kChildVar);
  if (spec == nullptr) GTEST_SKIP() << "child mode only";
  const std::string text(spec);
  const auto bar = text.find('|');
  const auto second = text.find('|', bar + 1);
  auto ctx = setup_app(options_for(text.substr(0, bar)));
  ASSERT_TRUE(ctx) << error_text(ctx.error());
  TaskInput input;
  input.description = "整理代码";
  input.project_id = text.substr(bar + 1, second - bar - 1);
  input.role_id = "role_debugger";
  input.provider_id = kProviderId;
  input.workspace_mode = text.substr(second + 1);
  auto created = create_task(*ctx, input);
  ASSERT_TRUE(created) << error_text(created.error());
  EXPECT_TRUE(wait_for_run_end(*ctx, (*created)["id"]));
}

// The relative path of a project file, below tasks/<id>/<copy>/, that the
// killed copy wrote; empty when it wrote none.
std::string copied_file(const fs::path& tasks) {
  for (const auto& entry : fs::recursive_directory_iterator(tasks)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), tasks);
    auto part = relative.begin();
    const fs::path copy_root = tasks / *part / *std::next(part);
    return fs::relative(entry.path(), copy_root).string();
  }
  return {};
}

struct KilledPrepareCase {
  const char* mode;
  const char* kill_at;  // the 100th file is in the baseline, the 400th in the working copy
};

void PrintTo(const KilledPrepareCase& c, std::ostream* os) {
  *os << c.mode << " killed at " << c.kill_at;
}

class KilledPrepare : public ::testing::TestWithParam<KilledPrepareCase> {
 protected:
  void SetUp() override {
    model_.script(
        {{200, R"({"content":[{"type":"text","text":"完成"}],"stop_reason":"end_turn"})"}},
        /*repeat_last=*/true);
    for (int i = 0; i < kProjectFiles; ++i) {
      const fs::path file =
          project_dir_ / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "file " << i << "\n";
    }
    auto ctx = setup_app(options_for(data_));
    ASSERT_TRUE(ctx) << error_text(ctx.error());
    const Project project{new_id("proj"), "p",  project_dir_.string(), "",
                          false,          true, now_rfc3339()};
    ASSERT_TRUE(insert_project(ctx->db, project));
    project_id_ = project.id;
    Provider provider;
    provider.id = kProviderId;
    provider.name = "本地模型";
    provider.protocol = "anthropic";
    provider.base_url = model_.url();
    provider.auth_type = "x-api-key";
    provider.default_model = "model-default";
    provider.max_tokens = 1024;
    provider.created_at = provider.updated_at = now_rfc3339();
    ASSERT_TRUE(upsert_provider(ctx->db, provider));
  }

  // A child creates a task in `mode` and is killed while it copies the
  // project; the user deletes a project file the copy already held, and the
  // program starts again.
  void kill_prepare_and_start_again() {
    const int status = testing::run_test_as_child(
        "PrepareChild.CreatesTheTask",
        {std::string(kChildVar) + "=" + data_.string() + "|" + project_id_ + "|" + GetParam().mode,
         std::string("KORVALE_TEST_KILL_AT=") + GetParam().kill_at});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    deleted_ = copied_file(data_ / "tasks");
    ASSERT_FALSE(deleted_.empty());
    ASSERT_TRUE(fs::remove(project_dir_ / deleted_)) << deleted_;

    auto ctx = setup_app(options_for(data_));
    ASSERT_TRUE(ctx) << error_text(ctx.error());
    ctx_.emplace(std::move(*ctx));
    auto tasks = load_tasks(ctx_->db);
    ASSERT_TRUE(tasks);
    ASSERT_EQ(tasks->size(), 1u);
    task_id_ = tasks->front().id;
    EXPECT_EQ(tasks->front().status, "paused");
    EXPECT_FALSE(tasks->front().workspace_path.has_value());
  }

  std::string status() { return get_task(ctx_->db, task_id_)->status; }

  testing::ScriptedServer model_;
  testing::TempDir tmp_;
  fs::path data_ = tmp_.path() / "data";
  fs::path project_dir_ = tmp_.path() / "project";
  std::string project_id_, task_id_, deleted_;
  std::optional<AppState> ctx_;
};

TEST_P(KilledPrepare, TheContinuedTaskDidNothingToTheDeletedFile) {
  ASSERT_NO_FATAL_FAILURE(kill_prepare_and_start_again());
  auto resumed = resume_task(*ctx_, task_id_);
  ASSERT_TRUE(resumed) << error_text(resumed.error());
  ASSERT_TRUE(wait_for_run_end(*ctx_, task_id_));
  EXPECT_EQ(status(), "completed");

  auto diff = get_task_diff(*ctx_, task_id_);
  ASSERT_TRUE(diff) << error_text(diff.error());
  EXPECT_TRUE((*diff)["files"].empty()) << (*diff)["files"].dump();
  EXPECT_TRUE((*diff)["conflicts"].empty()) << (*diff)["conflicts"].dump();

  if (std::string(GetParam().mode) == "isolated") {
    auto applied = apply_task(*ctx_, task_id_, false);
    ASSERT_TRUE(applied) << error_text(applied.error());
    EXPECT_EQ(*applied, 0);
  } else {
    auto discarded = discard_task(*ctx_, task_id_);
    ASSERT_TRUE(discarded) << error_text(discarded.error());
    EXPECT_EQ(*discarded, 0);
  }
  EXPECT_FALSE(fs::exists(project_dir_ / deleted_));
  wait_for_background_removals();
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledPrepare,
                         ::testing::Values(KilledPrepareCase{"isolated", "copy-file:100"},
                                           KilledPrepareCase{"isolated", "copy-file:400"},
                                           KilledPrepareCase{"direct", "copy-file:100"}),
                         [](const ::testing::TestParamInfo<KilledPrepareCase>& info) {
                           return std::string(info.param.mode) +
                                  (std::string(info.param.kill_at) == "copy-file:100"
                                       ? "InTheBaseline"
                                       : "InTheWorkingCopy");
                         });

}  // namespace
}  // namespace korvale
