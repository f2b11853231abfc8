// A process killed while it deletes the folder of an applied task: the task is
// already "applied", and the next start-up deletes the renamed leftover. A
// process killed in the middle of an apply: whatever the user does next with
// the task (delete it, remove its project, discard it, look at its diff, apply
// it again, continue it) leaves the project whole or is refused with a reason.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/project_commands.h"
#include "commands/review_commands.h"
#include "commands/task_commands.h"
#include "db/ids.h"
#include "db/project_store.h"
#include "db/run_event_store.h"
#include "db/task_store.h"
#include "secrets/credential_store.h"
#include "startup/setup.h"
#include "support/child_run.h"
#include "support/temp_dir.h"
#include "support/type_change.h"
#include "workspace/paths.h"
#include "workspace/review.h"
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

// A completed isolated task of a new project, its working copy prepared,
// stored in the data folder by a set-up of its own.
struct StoredTask {
  std::string project_id;
  std::string task_id;
  fs::path workspace;
};

StoredTask store_isolated_task(const fs::path& data, const fs::path& project_dir) {
  StoredTask stored;
  auto ctx = setup_app(options_for(data));
  EXPECT_TRUE(ctx) << error_text(ctx.error());
  if (!ctx) return stored;
  Project project{new_id("proj"), "p", project_dir.string(), "", false, true, now_rfc3339()};
  EXPECT_TRUE(insert_project(ctx->db, project));
  Task task;
  task.id = new_id("task");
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
  EXPECT_TRUE(insert_task(ctx->db, task, nlohmann::json::array()));
  auto workspace = prepare_workspace(project_dir, *task_dir(data, task.id), true);
  EXPECT_TRUE(workspace);
  if (!workspace) return stored;
  EXPECT_TRUE(update_task_workspace(ctx->db, task.id, workspace->string()));
  return StoredTask{project.id, task.id, *workspace};
}

TEST(KilledRemoval, TheTaskStaysAppliedAndStartUpSweepsTheLeftover) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path project_dir = tmp.path() / "project";
  write(project_dir / "a.txt", "a\n");
  StoredTask stored;
  ASSERT_NO_FATAL_FAILURE(stored = store_isolated_task(data, project_dir));
  const std::string task_id = stored.task_id;
  const fs::path folder = *task_dir(data, task_id);
  write(stored.workspace / "a.txt", "task\n");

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

// ---- an apply killed midway ----

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string modified(int i) {
  return "src/m" + std::to_string(i) + ".txt";
}
std::string added(int i) {
  return "src/gen/deep/n" + std::to_string(i) + ".txt";
}
constexpr int kModified = 12;
constexpr int kAdded = 6;

// An isolated task that deletes a_del.txt, adds six files in new folders and
// modifies twelve, whose apply a child process started and a kill point ended.
// In the apply's order: a_del.txt, the six added files, then src/m0, m1, m10,
// m11, m2 … m9.
class KilledApply : public ::testing::Test {
 protected:
  void run_killed_apply(const std::string& kill_at) {
    ASSERT_NO_FATAL_FAILURE(store_many_files_task());
    ASSERT_NO_FATAL_FAILURE(kill_apply_and_start_again(kill_at));
  }

  void store_many_files_task() {
    write(project_dir_ / "a_del.txt", "del\n");
    write(project_dir_ / "keep.txt", "keep\n");
    for (int i = 0; i < kModified; ++i) write(project_dir_ / modified(i), "old\n");
    ASSERT_NO_FATAL_FAILURE(store_task());
    fs::remove(workspace_ / "a_del.txt");
    for (int i = 0; i < kAdded; ++i) write(workspace_ / added(i), "added\n");
    for (int i = 0; i < kModified; ++i) write(workspace_ / modified(i), "task\n");
  }

  // The project of an isolated task that turns the folder d into a file,
  // deletes deep/p/q.txt, adds m.txt and n.txt and changes z.txt, in the
  // apply's order: d (emptying the folder), the deletions, m.txt, n.txt, z.txt.
  void store_folder_to_file_task() {
    write(project_dir_ / "d/a.txt", "a\n");
    write(project_dir_ / "d/b.txt", "b\n");
    write(project_dir_ / "deep/p/q.txt", "q\n");
    write(project_dir_ / "keep.txt", "keep\n");
    write(project_dir_ / "z.txt", "old\n");
    original_ = testing::snapshot_tree(project_dir_);
    ASSERT_NO_FATAL_FAILURE(store_task());
    fs::remove_all(workspace_ / "d");
    write(workspace_ / "d", "task d\n");
    fs::remove(workspace_ / "deep/p/q.txt");
    write(workspace_ / "m.txt", "m\n");
    write(workspace_ / "n.txt", "n\n");
    write(workspace_ / "z.txt", "task\n");
  }

  // Stores an isolated task of the project as it is now.
  void store_task() {
    const StoredTask stored = store_isolated_task(data_, project_dir_);
    ASSERT_FALSE(stored.task_id.empty());
    project_id_ = stored.project_id;
    task_id_ = stored.task_id;
    workspace_ = stored.workspace;
  }

  // A child applies the task until the kill point `kill_at` ends it; then the
  // program starts again.
  void kill_apply_and_start_again(const std::string& kill_at) {
    const int status = run_child(data_.string() + "|" + task_id_, kill_at);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    auto ctx = setup_app(options_for(data_));
    ASSERT_TRUE(ctx) << error_text(ctx.error());
    ctx_.emplace(std::move(*ctx));
  }

  // The project's files named as a job of the task names its temp files.
  std::vector<std::string> temp_files() {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(project_dir_)) {
      if (is_temp_file_name(task_id_, entry.path().filename().string())) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }

  std::string status() { return get_task(ctx_->db, task_id_)->status; }

  testing::TempDir tmp_;
  testing::TreeSnapshot original_;
  fs::path data_ = tmp_.path() / "data";
  fs::path project_dir_ = tmp_.path() / "project";
  fs::path workspace_;
  std::string task_id_, project_id_;
  std::optional<AppState> ctx_;
};

// Deleting the task, or removing its project, after its apply was killed:
// refused, since the baseline that can take the apply back would go with it;
// the project, the task and its folder stay as they were, the apply finishes
// or is taken back, and then the removal goes through.
struct RemovalCase {
  const char* name;
  bool remove_project;   // else delete_task
  bool finish_by_apply;  // else discard_task
};

class KilledApplyThenRemoval : public KilledApply,
                               public ::testing::WithParamInterface<RemovalCase> {
 protected:
  CommandResult remove() {
    return GetParam().remove_project ? remove_project(*ctx_, project_id_)
                                     : delete_task(*ctx_, task_id_);
  }
};

TEST_P(KilledApplyThenRemoval, IsRefusedUntilTheApplyIsFinishedOrTakenBack) {
  ASSERT_NO_FATAL_FAILURE(store_folder_to_file_task());
  const auto result = testing::snapshot_tree(workspace_);
  ASSERT_NO_FATAL_FAILURE(kill_apply_and_start_again("after-rename:3"));
  // Half applied: d is a file, q.txt gone, m.txt and n.txt there, z.txt old.
  const auto half = testing::snapshot_tree(project_dir_);
  ASSERT_EQ(half.at("d"), "file: task d\n");
  ASSERT_EQ(half.count("deep/p/q.txt"), 0u);
  ASSERT_EQ(half.at("n.txt"), "file: n\n");
  ASSERT_EQ(half.at("z.txt"), "file: old\n");

  auto refused = remove();
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()),
            GetParam().remove_project
                ? "任务「t」上次「应用到项目」中途被中断，请先重新应用或放弃修改，再移除项目"
                : "上次「应用到项目」中途被中断，请先重新应用或放弃修改，再删除任务");
  EXPECT_EQ(testing::snapshot_tree(project_dir_), half);
  EXPECT_EQ(status(), "completed");
  ASSERT_TRUE(get_project(ctx_->db, project_id_));
  EXPECT_TRUE(apply_was_interrupted(*task_dir(data_, task_id_) / "base"));

  if (GetParam().finish_by_apply) {
    auto applied = apply_task(*ctx_, task_id_, false);
    ASSERT_TRUE(applied) << error_text(applied.error());
    EXPECT_EQ(testing::snapshot_tree(project_dir_), result);
  } else {
    auto discarded = discard_task(*ctx_, task_id_);
    ASSERT_TRUE(discarded) << error_text(discarded.error());
    EXPECT_EQ(testing::snapshot_tree(project_dir_), original_);
  }
  EXPECT_TRUE(temp_files().empty());
  auto removed = remove();
  ASSERT_TRUE(removed) << error_text(removed.error());
  wait_for_background_removals();
}

INSTANTIATE_TEST_SUITE_P(Removals, KilledApplyThenRemoval,
                         ::testing::Values(RemovalCase{"delete_task_then_discard", false, false},
                                           RemovalCase{"delete_task_then_apply", false, true},
                                           RemovalCase{"remove_project_then_apply", true, true},
                                           RemovalCase{"remove_project_then_discard", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The user edited the file the killed apply put where the folder d was: the
// discard cannot bring d's files back and says where, every time, changing
// nothing; with the user's file moved aside it goes through.
TEST_F(KilledApply, ADiscardThatCannotTakeBackNamesTheEntry) {
  ASSERT_NO_FATAL_FAILURE(store_folder_to_file_task());
  ASSERT_NO_FATAL_FAILURE(kill_apply_and_start_again("after-rename:1"));
  ASSERT_EQ(read(project_dir_ / "d"), "task d\n");
  write(project_dir_ / "d", "the user's d\n");
  const auto edited = testing::snapshot_tree(project_dir_);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto discarded = discard_task(*ctx_, task_id_);
    ASSERT_FALSE(discarded);
    EXPECT_EQ(error_text(discarded.error()), "恢复文件失败：d/a.txt: Not a directory");
    EXPECT_EQ(testing::snapshot_tree(project_dir_), edited);
    EXPECT_EQ(status(), "completed");
  }

  fs::rename(project_dir_ / "d", project_dir_ / "d.mine");
  auto discarded = discard_task(*ctx_, task_id_);
  ASSERT_TRUE(discarded) << error_text(discarded.error());
  auto expected = original_;
  expected["d.mine"] = "file: the user's d\n";
  EXPECT_EQ(testing::snapshot_tree(project_dir_), expected);
  wait_for_background_removals();
}

TEST_F(KilledApply, DiscardTakesBackWhatItWroteButNotTheUsersEdits) {
  run_killed_apply("after-rename:9");
  // Written: a_del.txt deleted, the six added files, m0, m1 and m10.
  ASSERT_FALSE(fs::exists(project_dir_ / "a_del.txt"));
  ASSERT_EQ(read(project_dir_ / modified(10)), "task\n");
  ASSERT_EQ(read(project_dir_ / modified(11)), "old\n");
  write(project_dir_ / modified(0), "user\n");  // the user edits one since

  auto discarded = discard_task(*ctx_, task_id_);
  ASSERT_TRUE(discarded) << error_text(discarded.error());
  EXPECT_EQ(*discarded, 9);
  EXPECT_EQ(status(), "discarded");
  EXPECT_EQ(read(project_dir_ / "a_del.txt"), "del\n");
  EXPECT_EQ(read(project_dir_ / modified(0)), "user\n");
  for (int i = 1; i < kModified; ++i) EXPECT_EQ(read(project_dir_ / modified(i)), "old\n") << i;
  EXPECT_FALSE(fs::exists(project_dir_ / "src/gen"));
  EXPECT_EQ(read(project_dir_ / "keep.txt"), "keep\n");
  EXPECT_TRUE(temp_files().empty());
  auto events = load_task_events(ctx_->db, task_id_);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().message,
            "已放弃修改，隔离工作区已删除，并撤回了中断的应用写入项目的 9 个文件");
}

TEST_F(KilledApply, TheDiffShowsTheConflictsTheRetryFinds) {
  run_killed_apply("after-rename:9");
  write(project_dir_ / modified(5), "user\n");  // not yet written by the killed apply
  auto diff = get_task_diff(*ctx_, task_id_);
  ASSERT_TRUE(diff) << error_text(diff.error());
  EXPECT_EQ((*diff)["conflicts"], nlohmann::json::array({modified(5)}));
  auto refused = apply_task(*ctx_, task_id_, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "CONFLICT:" + modified(5));

  write(project_dir_ / modified(5), "old\n");
  diff = get_task_diff(*ctx_, task_id_);
  ASSERT_TRUE(diff) << error_text(diff.error());
  EXPECT_TRUE((*diff)["conflicts"].empty()) << (*diff)["conflicts"].dump();
  auto applied = apply_task(*ctx_, task_id_, false);
  ASSERT_TRUE(applied) << error_text(applied.error());
  EXPECT_EQ(*applied, 1 + kAdded + kModified);
  for (int i = 0; i < kModified; ++i) EXPECT_EQ(read(project_dir_ / modified(i)), "task\n");
  EXPECT_EQ(status(), "applied");
  wait_for_background_removals();
}

TEST_F(KilledApply, TheTaskCannotGoOnUntilAppliedOrDiscarded) {
  run_killed_apply("after-rename:9");
  const auto before = load_task_messages(ctx_->db, task_id_);
  ASSERT_TRUE(before);
  const std::string refusal = "上次「应用到项目」中途被中断，请先重新应用或放弃修改，再继续任务";
  auto sent = send_message(*ctx_, task_id_, "revert src/m0.txt");
  ASSERT_FALSE(sent);
  EXPECT_EQ(error_text(sent.error()), refusal);
  auto resumed = resume_task(*ctx_, task_id_);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(error_text(resumed.error()), refusal);
  EXPECT_EQ(*load_task_messages(ctx_->db, task_id_), *before);
  auto events = load_task_events(ctx_->db, task_id_);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());

  auto applied = apply_task(*ctx_, task_id_, false);
  ASSERT_TRUE(applied) << error_text(applied.error());
  wait_for_background_removals();
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The task's detail says the apply stopped partway, and says nothing else
// than before the apply, until the apply is finished.
TEST_F(KilledApply, TheTaskDetailSaysTheApplyWasInterrupted) {
  ASSERT_NO_FATAL_FAILURE(store_many_files_task());
  std::string before;
  {
    auto ctx = setup_app(options_for(data_));
    ASSERT_TRUE(ctx) << error_text(ctx.error());
    auto detail = get_task_detail(*ctx, task_id_);
    ASSERT_TRUE(detail) << error_text(detail.error());
    EXPECT_EQ(keys_of(*detail),
              (std::vector<std::string>{"task", "events", "approvals", "running"}));
    before = detail->dump();
  }
  ASSERT_NO_FATAL_FAILURE(kill_apply_and_start_again("after-rename:9"));

  auto detail = get_task_detail(*ctx_, task_id_);
  ASSERT_TRUE(detail) << error_text(detail.error());
  EXPECT_EQ(keys_of(*detail), (std::vector<std::string>{"task", "events", "approvals", "running",
                                                        "applyInterrupted"}));
  EXPECT_EQ((*detail)["applyInterrupted"], true);
  detail->erase("applyInterrupted");
  EXPECT_EQ(detail->dump(), before);
  EXPECT_EQ(status(), "completed");

  auto applied = apply_task(*ctx_, task_id_, false);
  ASSERT_TRUE(applied) << error_text(applied.error());
  detail = get_task_detail(*ctx_, task_id_);
  ASSERT_TRUE(detail) << error_text(detail.error());
  EXPECT_EQ(keys_of(*detail), (std::vector<std::string>{"task", "events", "approvals", "running"}));
  EXPECT_EQ((*detail)["task"]["status"], "applied");
  wait_for_background_removals();
}

// ---- an apply killed midway through a change of an entry's type ----

// The task's shell (the parameter) ran in the working copy of the type-change
// project; a child's apply was killed right after its second file (a.txt,
// then config/inner or the file docs), and the program started again.
class KilledTypeChange : public KilledApply, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    testing::write_type_change_project(project_dir_);
    original_ = testing::snapshot_tree(project_dir_);
    ASSERT_NO_FATAL_FAILURE(store_task());
    ASSERT_NO_FATAL_FAILURE(testing::run_shell(workspace_, GetParam()));
    result_ = testing::snapshot_tree(workspace_);
    ASSERT_NO_FATAL_FAILURE(kill_apply_and_start_again("after-rename:2"));
  }

  testing::TreeSnapshot original_, result_;
};

TEST_P(KilledTypeChange, TheDiffShowsNoConflictAndAForcedRetryFinishes) {
  auto diff = get_task_diff(*ctx_, task_id_);
  ASSERT_TRUE(diff) << error_text(diff.error());
  EXPECT_TRUE((*diff)["conflicts"].empty()) << (*diff)["conflicts"].dump();
  auto applied = apply_task(*ctx_, task_id_, true);
  ASSERT_TRUE(applied) << error_text(applied.error());
  EXPECT_EQ(testing::snapshot_tree(project_dir_), result_);
  EXPECT_EQ(status(), "applied");
  wait_for_background_removals();
}

TEST_P(KilledTypeChange, DiscardGivesTheProjectBack) {
  auto discarded = discard_task(*ctx_, task_id_);
  ASSERT_TRUE(discarded) << error_text(discarded.error());
  EXPECT_EQ(testing::snapshot_tree(project_dir_), original_);
  EXPECT_EQ(status(), "discarded");
  wait_for_background_removals();
}

INSTANTIATE_TEST_SUITE_P(Shells, KilledTypeChange,
                         ::testing::Values(testing::kFileBecomesFolder,
                                           testing::kFolderBecomesFile));

}  // namespace
}  // namespace korvale
