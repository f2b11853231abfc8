#include "commands/review_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "agent/run_control.h"
#include "agent/run_events.h"
#include "commands/task_commands.h"
#include "db/project_store.h"
#include "db/run_event_store.h"
#include "db/task_store.h"
#include "support/fifo_guard.h"
#include "support/type_change.h"
#include "task_test_fixture.h"
#include "workspace/paths.h"
#include "workspace/review.h"
#include "workspace/task_folder.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;

using testing::kFileBecomesFolder;
using testing::kFolderBecomesFile;
using testing::run_shell;
using testing::snapshot_tree;

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string message_of(const CommandResult& result) {
  EXPECT_FALSE(result.has_value()) << result->dump();
  return result ? std::string() : error_text(result.error());
}

class ReviewCommandsTest : public testing::TaskCommandFixture {
 protected:
  ReviewCommandsTest() {
    ctx_.data_dir = dir_.path() / "data";
    project_dir_ = dir_.path() / "project";
    write(project_dir_ / "a.txt", "a\n");
    write(project_dir_ / "b.txt", "b\n");
    project_ =
        Project{new_id("proj"), "project", project_dir_.string(), "", false, true, now_rfc3339()};
    EXPECT_TRUE(insert_project(ctx_.db, project_).has_value());
  }

  // A task whose workspace was prepared as a run prepares it.
  Task prepared_task(const std::string& mode) { return prepared_task(mode, project_); }
  Task prepared_task(const std::string& mode, const Project& project) {
    Task task = add_task(project.id, "role_debugger", "prov_x", "completed");
    set_mode(task, mode);
    auto folder = task_dir(ctx_.data_dir, task.id);
    EXPECT_TRUE(folder.has_value());
    auto workspace = prepare_workspace(project.path, *folder, mode != "direct");
    EXPECT_TRUE(workspace.has_value()) << error_text(workspace.error());
    EXPECT_TRUE(update_task_workspace(ctx_.db, task.id, workspace->string()).has_value());
    task.workspace_path = workspace->string();
    task.workspace_mode = mode;
    return task;
  }

  void set_mode(const Task& task, const std::string& mode) {
    auto lock = ctx_.db.lock();
    const std::string sql =
        "UPDATE tasks SET workspace_mode = '" + mode + "' WHERE id = '" + task.id + "'";
    ASSERT_EQ(sqlite3_exec(lock.handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }

  std::string status_of(const std::string& id) {
    auto task = get_task(ctx_.db, id);
    return task ? task->status : "<missing>";
  }

  std::vector<std::string> event_messages(const std::string& id) {
    std::vector<std::string> out;
    auto events = load_task_events(ctx_.db, id);
    EXPECT_TRUE(events.has_value());
    for (const auto& event : *events) out.push_back(event.message);
    return out;
  }

  fs::path task_folder(const Task& task) { return *task_dir(ctx_.data_dir, task.id); }

  fs::path project_dir_;
  Project project_;
};

TEST_F(ReviewCommandsTest, DiffIsEmptyWithoutWorkspaceOrAfterReview) {
  Task fresh = add_task(project_.id, "role_debugger", "prov_x", "preparing");
  Task applied = prepared_task("isolated");
  write(fs::path(*applied.workspace_path) / "a.txt", "changed\n");
  ASSERT_TRUE(update_task_status(ctx_.db, applied.id, "applied").has_value());
  for (const Task& task : {fresh, applied}) {
    auto diff = get_task_diff(ctx_, task.id);
    ASSERT_TRUE(diff.has_value()) << error_text(diff.error());
    EXPECT_EQ(diff->dump(), R"({"files":[],"conflicts":[]})");
  }
  EXPECT_EQ(message_of(get_task_diff(ctx_, "task_missing")), "任务不存在");
}

TEST_F(ReviewCommandsTest, DiffListsChangesAndConflictsEvenWhileRunning) {
  Task task = prepared_task("isolated");
  write(fs::path(*task.workspace_path) / "a.txt", "a2\n");
  write(fs::path(*task.workspace_path) / "c.txt", "c\n");
  write(project_dir_ / "a.txt", "project changed\n");
  ASSERT_TRUE(ctx_.registry->insert_run(task.id).has_value());

  auto diff = get_task_diff(ctx_, task.id);
  ctx_.registry->remove_run(task.id);
  ASSERT_TRUE(diff.has_value()) << error_text(diff.error());
  ASSERT_EQ((*diff)["files"].size(), 2u);
  EXPECT_EQ((*diff)["files"][0]["path"], "a.txt");
  EXPECT_EQ((*diff)["files"][0]["status"], "modified");
  EXPECT_EQ((*diff)["files"][1]["path"], "c.txt");
  EXPECT_EQ((*diff)["files"][1]["status"], "added");
  EXPECT_EQ((*diff)["conflicts"], nlohmann::ordered_json::array({"a.txt"}));
  EXPECT_EQ(diff->begin().key(), "files");
}

TEST_F(ReviewCommandsTest, IsolatedApplyRefusesConflictsThenForceOverwrites) {
  Task task = prepared_task("isolated");
  write(fs::path(*task.workspace_path) / "a.txt", "agent\n");
  write(fs::path(*task.workspace_path) / "new.txt", "new\n");
  write(project_dir_ / "a.txt", "user\n");

  EXPECT_EQ(message_of(apply_task(ctx_, task.id, false)), "CONFLICT:a.txt");
  EXPECT_EQ(read(project_dir_ / "a.txt"), "user\n");
  EXPECT_FALSE(fs::exists(project_dir_ / "new.txt"));
  EXPECT_EQ(status_of(task.id), "completed");
  EXPECT_TRUE(event_messages(task.id).empty());
  EXPECT_TRUE(fs::exists(task_folder(task)));

  auto forced = apply_task(ctx_, task.id, true);
  ASSERT_TRUE(forced.has_value()) << error_text(forced.error());
  EXPECT_EQ(*forced, 2);
  EXPECT_EQ(read(project_dir_ / "a.txt"), "agent\n");
  EXPECT_EQ(read(project_dir_ / "new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(task_folder(task)));
  EXPECT_EQ(status_of(task.id), "applied");
  EXPECT_TRUE(get_task(ctx_.db, task.id)->completed_at.has_value());
  EXPECT_EQ(event_messages(task.id), std::vector<std::string>{"已将 2 个文件的修改应用到项目"});

  // The event reaches the page before the task with its new status.
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, kRunEventEvent);
  EXPECT_EQ(sent[1].name, kTaskEvent);
  EXPECT_EQ(sent[1].payload["status"], "applied");

  EXPECT_EQ(message_of(apply_task(ctx_, task.id, true)), "任务已验收结束");
  EXPECT_EQ(message_of(discard_task(ctx_, task.id)), "任务已验收结束");
  auto diff = get_task_diff(ctx_, task.id);
  ASSERT_TRUE(diff.has_value());
  EXPECT_TRUE((*diff)["files"].empty());
}

TEST_F(ReviewCommandsTest, DirectApplyCountsChangesAndLeavesTheProject) {
  Task task = prepared_task("direct");
  write(project_dir_ / "a.txt", "agent\n");
  fs::remove(project_dir_ / "b.txt");

  auto applied = apply_task(ctx_, task.id, false);
  ASSERT_TRUE(applied.has_value()) << error_text(applied.error());
  EXPECT_EQ(*applied, 2);
  EXPECT_EQ(read(project_dir_ / "a.txt"), "agent\n");
  EXPECT_FALSE(fs::exists(project_dir_ / "b.txt"));
  EXPECT_FALSE(fs::exists(task_folder(task)));
  EXPECT_EQ(status_of(task.id), "applied");
}

TEST_F(ReviewCommandsTest, ApplyWhileRunningChangesNothing) {
  Task task = prepared_task("isolated");
  write(fs::path(*task.workspace_path) / "a.txt", "agent\n");
  ASSERT_TRUE(ctx_.registry->insert_run(task.id).has_value());
  EXPECT_EQ(message_of(apply_task(ctx_, task.id, true)), "请先暂停任务");
  EXPECT_EQ(message_of(discard_task(ctx_, task.id)), "请先暂停任务");
  EXPECT_EQ(read(project_dir_ / "a.txt"), "a\n");
  EXPECT_TRUE(fs::exists(task_folder(task)));
  EXPECT_EQ(status_of(task.id), "completed");
  ctx_.registry->remove_run(task.id);

  auto applied = apply_task(ctx_, task.id, false);
  ASSERT_TRUE(applied.has_value()) << error_text(applied.error());
  EXPECT_EQ(*applied, 1);
}

TEST_F(ReviewCommandsTest, ApplyWithoutWorkspaceOrTaskFails) {
  Task task = add_task(project_.id, "role_debugger", "prov_x", "failed");
  EXPECT_EQ(message_of(apply_task(ctx_, task.id, false)), "任务尚未创建工作区");
  EXPECT_EQ(message_of(apply_task(ctx_, "task_missing", false)), "任务不存在");
  EXPECT_EQ(status_of(task.id), "failed");
  // A refusal after the mark was taken releases it again.
  EXPECT_EQ(ctx_.registry->try_begin_finalizing(task.id), FinalizeStart::Started);
}

TEST_F(ReviewCommandsTest, IsolatedDiscardRemovesTheCopyOnly) {
  Task task = prepared_task("isolated");
  write(fs::path(*task.workspace_path) / "a.txt", "agent\n");
  auto discarded = discard_task(ctx_, task.id);
  ASSERT_TRUE(discarded.has_value()) << error_text(discarded.error());
  EXPECT_EQ(*discarded, 0);
  EXPECT_EQ(read(project_dir_ / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(task_folder(task)));
  EXPECT_EQ(status_of(task.id), "discarded");
  EXPECT_EQ(event_messages(task.id), std::vector<std::string>{"已放弃修改，隔离工作区已删除"});
}

TEST_F(ReviewCommandsTest, DirectDiscardRestoresTheProject) {
  Task task = prepared_task("direct");
  write(project_dir_ / "a.txt", "agent\n");
  write(project_dir_ / "added.txt", "new\n");
  auto discarded = discard_task(ctx_, task.id);
  ASSERT_TRUE(discarded.has_value()) << error_text(discarded.error());
  EXPECT_EQ(*discarded, 2);
  EXPECT_EQ(read(project_dir_ / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(project_dir_ / "added.txt"));
  EXPECT_FALSE(fs::exists(task_folder(task)));
  EXPECT_EQ(status_of(task.id), "discarded");
  EXPECT_EQ(event_messages(task.id), std::vector<std::string>{"已放弃修改，恢复了 2 个文件"});
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, kRunEventEvent);
  EXPECT_EQ(sent[1].name, kTaskEvent);
}

// Task A changes thousands of files and zz.txt, task B only zz.txt; B's
// apply is sent while A's writes. One of them must see the other's zz.txt as
// a conflict: both succeeding would lose a change without a word. B's project
// is A's, or a folder inside it added as a project of its own.
class TwoAppliesTest : public ReviewCommandsTest,
                       public ::testing::WithParamInterface<std::string> {};

TEST_P(TwoAppliesTest, NeverBothWriteOneFile) {
  constexpr int kFiles = 3000;
  const std::string inner = GetParam();
  const fs::path b_dir = project_dir_ / inner;
  for (int i = 0; i < kFiles; ++i) write(b_dir / "gen" / (std::to_string(i) + ".txt"), "o\n");
  write(b_dir / "zz.txt", "base\n");
  Project b_project = project_;
  if (!inner.empty()) {
    b_project = Project{new_id("proj"), inner, b_dir.string(), "", false, true, now_rfc3339()};
    ASSERT_TRUE(insert_project(ctx_.db, b_project).has_value());
  }
  Task a = prepared_task("isolated");
  Task b = prepared_task("isolated", b_project);
  const fs::path a_inner = fs::path(*a.workspace_path) / inner;
  for (int i = 0; i < kFiles; ++i) write(a_inner / "gen" / (std::to_string(i) + ".txt"), "A\n");
  write(a_inner / "zz.txt", "A\n");
  write(fs::path(*b.workspace_path) / "zz.txt", "B\n");

  CommandResult result_a, result_b;
  {
    std::jthread first([&] { result_a = apply_task(ctx_, a.id, false); });
    // B goes out once A has begun to write: past A's conflict check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read(b_dir / "gen/0.txt") != "A\n" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    std::jthread second([&] { result_b = apply_task(ctx_, b.id, false); });
  }
  // A holds its project's folder, and every folder inside it, until its last
  // write, so B finds A's zz.txt.
  ASSERT_TRUE(result_a.has_value()) << error_text(result_a.error());
  EXPECT_EQ(*result_a, kFiles + 1);
  ASSERT_FALSE(result_b.has_value()) << result_b->dump();
  EXPECT_EQ(error_text(result_b.error()), "CONFLICT:zz.txt");
  EXPECT_EQ(read(b_dir / "zz.txt"), "A\n");
  EXPECT_EQ(status_of(a.id), "applied");
  EXPECT_EQ(status_of(b.id), "completed");
}

INSTANTIATE_TEST_SUITE_P(Projects, TwoAppliesTest, ::testing::Values("", "sub"),
                         [](const auto& info) { return info.param.empty() ? "Same" : "Nested"; });

// A direct-mode task whose files were swapped for links afterwards, as a
// shell command of its model can do: the discard puts the baseline's file or
// folder in place of each link and never touches what the links point to.
TEST_F(ReviewCommandsTest, DirectDiscardReplacesLinksTheTaskLeft) {
  write(project_dir_ / "sub/c.txt", "c\n");
  Task task = prepared_task("direct");
  fs::path outside = dir_.path() / "outside";
  write(outside / "target.txt", "outside\n");
  write(outside / "c.txt", "outside c\n");
  write(project_dir_ / "a.txt", "agent\n");
  fs::remove(project_dir_ / "a.txt");
  fs::create_symlink(outside / "target.txt", project_dir_ / "a.txt");
  fs::remove_all(project_dir_ / "sub");
  fs::create_directory_symlink(outside, project_dir_ / "sub");

  auto discarded = discard_task(ctx_, task.id);
  ASSERT_TRUE(discarded.has_value()) << error_text(discarded.error());
  EXPECT_EQ(*discarded, 2);
  EXPECT_FALSE(fs::is_symlink(project_dir_ / "a.txt"));
  EXPECT_EQ(read(project_dir_ / "a.txt"), "a\n");
  EXPECT_FALSE(fs::is_symlink(project_dir_ / "sub"));
  EXPECT_EQ(read(project_dir_ / "sub/c.txt"), "c\n");
  EXPECT_EQ(read(outside / "target.txt"), "outside\n");
  EXPECT_EQ(read(outside / "c.txt"), "outside c\n");
  EXPECT_EQ(status_of(task.id), "discarded");
}

TEST_F(ReviewCommandsTest, DiscardOfATaskWithoutWorkspaceSucceeds) {
  Task task = add_task(project_.id, "role_debugger", "prov_x", "failed");
  set_mode(task, "direct");
  auto discarded = discard_task(ctx_, task.id);
  ASSERT_TRUE(discarded.has_value()) << error_text(discarded.error());
  EXPECT_EQ(*discarded, 0);
  EXPECT_EQ(status_of(task.id), "discarded");
}

TEST_F(ReviewCommandsTest, AFinalizingTaskRefusesRunsAndOtherReviews) {
  Task task = prepared_task("isolated");
  ASSERT_EQ(ctx_.registry->try_begin_finalizing(task.id), FinalizeStart::Started);
  auto started = start_task_run(clone_app_state(ctx_), task.id);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(error_text(started.error()), "任务正在运行");
  EXPECT_EQ(message_of(apply_task(ctx_, task.id, false)), "任务正在处理中，请稍后再试");
  EXPECT_EQ(message_of(discard_task(ctx_, task.id)), "任务正在处理中，请稍后再试");
  EXPECT_TRUE(fs::exists(task_folder(task)));
  ctx_.registry->end_finalizing(task.id);
}

TEST_F(ReviewCommandsTest, FailedJobKeepsStatusAndReleasesTheMark) {
  Task task = prepared_task("isolated");
  write(fs::path(*task.workspace_path) / "dir/f.txt", "agent\n");
  // A file where the job needs a folder makes the copy fail.
  write(project_dir_ / "dir", "in the way");
  auto applied = apply_task(ctx_, task.id, true);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(status_of(task.id), "completed");
  EXPECT_TRUE(event_messages(task.id).empty());
  EXPECT_TRUE(fs::exists(task_folder(task)));
  EXPECT_EQ(ctx_.registry->try_begin_finalizing(task.id), FinalizeStart::Started);
}

struct FullDiskCase {
  std::string mode;
  bool apply;  // else discard
  std::string status;
  std::string project_a_txt;  // a.txt in the project once the command finished
};

// Mounts a small tmpfs of `options` ("size=…") at `dir`, made first; fails
// with the system's text where mounting is refused, which skips the test.
std::optional<std::string> mount_small_disk(const fs::path& dir, const char* options) {
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0) return std::nullopt;
  return fmt::format("cannot mount a small tmpfs here ({}): the full-disk test needs one",
                     std::strerror(errno));
}

// After a test on a small disk: the database may still be open on it, so a
// lazy unmount lets the folder go at once.
void unmount_small_disk(const fs::path& dir) {
  wait_for_background_removals();
  ::umount2(dir.c_str(), MNT_DETACH);
}

void PrintTo(const FullDiskCase& c, std::ostream* out) {
  *out << c.mode << (c.apply ? " apply" : " discard");
}

// The data folder, database included, on a small file system of its own,
// filled to the last byte after the task completed; the project lives on
// another one.
class FullDataDiskTest : public ReviewCommandsTest,
                         public ::testing::WithParamInterface<FullDiskCase> {
 protected:
  void SetUp() override {
    disk_ = dir_.path() / "disk";
    if (auto refused = mount_small_disk(disk_, "size=24m")) GTEST_SKIP() << *refused;
    mounted_ = true;
    auto db = open_database(disk_ / "korvale.sqlite3");
    ASSERT_TRUE(db.has_value()) << error_text(db.error());
    ctx_.db = *db;
    ctx_.data_dir = disk_;
    ASSERT_TRUE(insert_project(ctx_.db, project_).has_value());
  }

  void TearDown() override {
    if (mounted_) unmount_small_disk(disk_);
  }

  void fill_disk() {
    const int fd =
        ::open((disk_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> block(1 << 20, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
    struct statvfs st {};
    ASSERT_EQ(::statvfs(disk_.c_str(), &st), 0);
    ASSERT_EQ(st.f_bavail, 0u);
  }

  CommandResult review(const Task& task) {
    return GetParam().apply ? apply_task(ctx_, task.id, false) : discard_task(ctx_, task.id);
  }

  fs::path disk_;
  bool mounted_ = false;
};

TEST_P(FullDataDiskTest, NothingIsFinalUntilTheStatusIsStoredAndTheSameCommandFinishesLater) {
  const FullDiskCase& c = GetParam();
  Task task = prepared_task(c.mode);
  const fs::path changed = c.mode == "direct" ? project_dir_ : fs::path(*task.workspace_path);
  write(changed / "a.txt", "agent\n");
  write(changed / "c.txt", "new\n");
  ASSERT_NO_FATAL_FAILURE(fill_disk());

  // The store cannot grow its log: the reply says so, the task stays open
  // and keeps its folder.
  const std::string refused = message_of(review(task));
  EXPECT_EQ(refused, "database or disk is full");
  EXPECT_EQ(status_of(task.id), "completed");
  EXPECT_TRUE(event_messages(task.id).empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(fs::exists(task_folder(task) / "base" / "a.txt"));

  fs::remove(disk_ / "filler");
  auto finished = review(task);
  ASSERT_TRUE(finished.has_value()) << error_text(finished.error());
  EXPECT_EQ(status_of(task.id), c.status);
  EXPECT_EQ(event_messages(task.id).size(), 1u);
  EXPECT_FALSE(fs::exists(task_folder(task)));
  EXPECT_EQ(read(project_dir_ / "a.txt"), c.project_a_txt);
  EXPECT_EQ(message_of(review(task)), "任务已验收结束");
}

INSTANTIATE_TEST_SUITE_P(Jobs, FullDataDiskTest,
                         ::testing::Values(FullDiskCase{"isolated", true, "applied", "agent\n"},
                                           FullDiskCase{"direct", true, "applied", "agent\n"},
                                           FullDiskCase{"direct", false, "discarded", "a\n"}),
                         [](const auto& info) {
                           return info.param.mode + (info.param.apply ? "Apply" : "Discard");
                         });

// ---- a task that changed an entry's type ----

// The task's shell ran on the project of the type-change cases in its
// working copy; the apply, forced or not, gives the project the task's tree.
class TypeChangeApplyTest : public ReviewCommandsTest,
                            public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(TypeChangeApplyTest, GivesTheProjectTheTasksTree) {
  const auto [shell, force] = GetParam();
  testing::write_type_change_project(project_dir_);
  Task task = prepared_task("isolated");
  ASSERT_NO_FATAL_FAILURE(run_shell(*task.workspace_path, shell));
  const auto result = snapshot_tree(*task.workspace_path);

  auto diff = get_task_diff(ctx_, task.id);
  ASSERT_TRUE(diff.has_value()) << error_text(diff.error());
  EXPECT_TRUE((*diff)["conflicts"].empty()) << (*diff)["conflicts"].dump();
  auto applied = apply_task(ctx_, task.id, force);
  ASSERT_TRUE(applied.has_value()) << error_text(applied.error());
  EXPECT_EQ(snapshot_tree(project_dir_), result);
  EXPECT_EQ(status_of(task.id), "applied");
}

INSTANTIATE_TEST_SUITE_P(Shells, TypeChangeApplyTest,
                         ::testing::Combine(::testing::Values(kFileBecomesFolder,
                                                              kFolderBecomesFile),
                                            ::testing::Bool()));

// The task's shell ran on the project itself; the discard gives it back.
class TypeChangeDiscardTest : public ReviewCommandsTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(TypeChangeDiscardTest, GivesTheProjectBack) {
  testing::write_type_change_project(project_dir_);
  const auto original = snapshot_tree(project_dir_);
  Task task = prepared_task("direct");
  ASSERT_NO_FATAL_FAILURE(run_shell(project_dir_, GetParam()));

  auto discarded = discard_task(ctx_, task.id);
  ASSERT_TRUE(discarded.has_value()) << error_text(discarded.error());
  EXPECT_EQ(snapshot_tree(project_dir_), original);
  EXPECT_EQ(status_of(task.id), "discarded");
}

INSTANTIATE_TEST_SUITE_P(Shells, TypeChangeDiscardTest,
                         ::testing::Values(kFileBecomesFolder, kFolderBecomesFile));

// The user put a file into the folder the task replaced by a file: a conflict,
// and the forced apply refuses before writing anything rather than delete it.
TEST_F(ReviewCommandsTest, AReplacedFolderHoldingTheUsersFileStays) {
  testing::write_type_change_project(project_dir_);
  Task task = prepared_task("isolated");
  ASSERT_NO_FATAL_FAILURE(run_shell(*task.workspace_path, kFolderBecomesFile));
  write(project_dir_ / "docs/mine.md", "mine\n");
  const auto before = snapshot_tree(project_dir_);

  auto diff = get_task_diff(ctx_, task.id);
  ASSERT_TRUE(diff.has_value()) << error_text(diff.error());
  EXPECT_EQ((*diff)["conflicts"], nlohmann::ordered_json::array({"docs"}));
  EXPECT_EQ(message_of(apply_task(ctx_, task.id, false)), "CONFLICT:docs");
  EXPECT_EQ(message_of(apply_task(ctx_, task.id, true)),
            "写入文件失败：docs: 文件夹中有任务未改动的内容：docs/mine.md");
  EXPECT_EQ(snapshot_tree(project_dir_), before);
  EXPECT_EQ(status_of(task.id), "completed");
}

// The folder a direct task put in place of a file is the task's with all it
// holds: the discard takes it away whole and puts the baseline's file back,
// removing a link in it without following it; the task can then be deleted.
struct TasksFolderCase {
  const char* name;
  const char*
      shell;  // run after the file config became a folder; OUTSIDE is a folder of the test's
};

class DirectDiscardOfTasksFolderTest : public ReviewCommandsTest,
                                       public ::testing::WithParamInterface<TasksFolderCase> {};

TEST_P(DirectDiscardOfTasksFolderTest, ClearsItWholeAndFollowsNoLink) {
  testing::write_type_change_project(project_dir_);
  const fs::path outside = dir_.path() / "outside";
  write(outside / "keep.txt", "outside\n");
  write(outside / "sub/deep.txt", "deep\n");
  const auto original = snapshot_tree(project_dir_);
  const auto outside_before = snapshot_tree(outside);
  Task task = prepared_task("direct");
  std::string shell = GetParam().shell;
  for (auto at = shell.find("OUTSIDE"); at != std::string::npos; at = shell.find("OUTSIDE")) {
    shell.replace(at, 7, outside.string());
  }
  ASSERT_NO_FATAL_FAILURE(
      run_shell(project_dir_, std::string(kFileBecomesFolder) + " && " + shell));

  auto discarded = discard_task(ctx_, task.id);
  ASSERT_TRUE(discarded.has_value()) << error_text(discarded.error());
  EXPECT_EQ(snapshot_tree(project_dir_), original);
  EXPECT_EQ(snapshot_tree(outside), outside_before);
  EXPECT_EQ(status_of(task.id), "discarded");
  auto deleted = delete_task(ctx_, task.id);
  ASSERT_TRUE(deleted.has_value()) << error_text(deleted.error());
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DirectDiscardOfTasksFolderTest,
    ::testing::Values(
        TasksFolderCase{"link_to_a_folder", "ln -s OUTSIDE config/etc"},
        TasksFolderCase{"only_a_link", "rm config/inner && ln -s OUTSIDE config/etc"},
        TasksFolderCase{"link_to_a_file", "ln -s OUTSIDE/keep.txt config/keep.txt"},
        TasksFolderCase{"link_deeper_down", "mkdir -p config/a/b && ln -s OUTSIDE config/a/b/etc"},
        TasksFolderCase{"ignored_folder",
                        "mkdir config/node_modules && echo m > config/node_modules/m.js"},
        TasksFolderCase{"fifo", "mkfifo config/fifo"}),
    [](const auto& info) { return std::string(info.param.name); });

// The user's side put a FIFO where the task changed an empty file: every
// review command answers, the FIFO counting as a file that differs.
TEST_F(ReviewCommandsTest, AFifoInTheProjectIsAConflictAndTheForcedApplyReplacesIt) {
  write(project_dir_ / "empty.txt", "");
  Task task = prepared_task("isolated");
  write(fs::path(*task.workspace_path) / "empty.txt", "task\n");
  const fs::path fifo = project_dir_ / "empty.txt";
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  auto diff = testing::run_past_fifo(fifo, [&] { return get_task_diff(ctx_, task.id); });
  ASSERT_TRUE(diff.has_value()) << error_text(diff.error());
  EXPECT_EQ((*diff)["conflicts"], nlohmann::ordered_json::array({"empty.txt"}));
  EXPECT_EQ(
      message_of(testing::run_past_fifo(fifo, [&] { return apply_task(ctx_, task.id, false); })),
      "CONFLICT:empty.txt");
  auto forced = testing::run_past_fifo(fifo, [&] { return apply_task(ctx_, task.id, true); });
  ASSERT_TRUE(forced.has_value()) << error_text(forced.error());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fifo)));
  EXPECT_EQ(read(fifo), "task\n");
}

// ---- type clashes the apply can see before it writes ----

// The user put an entry of another type where the task writes: refused before
// the first write, forced or not, so the project stays as it was and the task
// is not marked as interrupted.
struct TypeClashCase {
  const char* name;
  const char* users_entry;  // made in the project after the task started; "/" ends a folder
  const char* tasks_file;   // added by the task, besides a changed a.txt and a new z.txt
  const char* unforced;     // the unforced apply's reply
  const char* forced;       // the forced apply's reply
};

class TypeClashTest : public ReviewCommandsTest,
                      public ::testing::WithParamInterface<TypeClashCase> {};

TEST_P(TypeClashTest, IsRefusedBeforeTheFirstWrite) {
  const TypeClashCase& c = GetParam();
  Task task = prepared_task("isolated");
  const fs::path workspace(*task.workspace_path);
  write(workspace / "a.txt", "task a\n");
  write(workspace / c.tasks_file, "task\n");
  write(workspace / "z.txt", "task z\n");
  const std::string entry = c.users_entry;
  if (entry.ends_with('/')) {
    fs::create_directories(project_dir_ / entry);
  } else {
    write(project_dir_ / entry, "the user's\n");
  }
  const auto before = snapshot_tree(project_dir_);

  EXPECT_EQ(message_of(apply_task(ctx_, task.id, false)), c.unforced);
  EXPECT_EQ(message_of(apply_task(ctx_, task.id, true)), c.forced);
  EXPECT_EQ(snapshot_tree(project_dir_), before);
  EXPECT_EQ(status_of(task.id), "completed");
  EXPECT_FALSE(apply_was_interrupted(task_folder(task) / "base"));
  auto detail = get_task_detail(ctx_, task.id);
  ASSERT_TRUE(detail.has_value()) << error_text(detail.error());
  EXPECT_FALSE(detail->contains("applyInterrupted"));

  // With the entry moved aside the same apply goes through.
  fs::rename(project_dir_ / entry.substr(0, entry.find('/')), dir_.path() / "aside");
  auto applied = apply_task(ctx_, task.id, false);
  ASSERT_TRUE(applied.has_value()) << error_text(applied.error());
  EXPECT_EQ(read(project_dir_ / c.tasks_file), "task\n");
  EXPECT_EQ(read(project_dir_ / "z.txt"), "task z\n");
}

INSTANTIATE_TEST_SUITE_P(
    Entries, TypeClashTest,
    ::testing::Values(TypeClashCase{"file_where_the_task_adds_a_folder", "new", "new/n.txt",
                                    "写入文件失败：new/n.txt: Not a directory",
                                    "写入文件失败：new/n.txt: Not a directory"},
                      TypeClashCase{"file_deeper_on_the_way", "new/deep", "new/deep/er/n.txt",
                                    "写入文件失败：new/deep/er/n.txt: Not a directory",
                                    "写入文件失败：new/deep/er/n.txt: Not a directory"},
                      TypeClashCase{"empty_folder_where_the_task_adds_a_file", "new/", "new",
                                    "CONFLICT:new", "写入文件失败：new: Is a directory"},
                      TypeClashCase{"folder_with_the_users_file_where_the_task_adds_one",
                                    "new/mine.txt", "new", "CONFLICT:new",
                                    "写入文件失败：new: Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// The project folder is gone (moved, or on a disk not mounted): the apply
// says so instead of counting every file as a conflict, and writes nothing.
TEST_F(ReviewCommandsTest, ApplyToAMissingProjectFolderSaysItIsMissing) {
  Task task = prepared_task("isolated");
  const fs::path workspace(*task.workspace_path);
  write(workspace / "a.txt", "task a\n");
  write(workspace / "b.txt", "task b\n");
  write(workspace / "c.txt", "task c\n");
  const fs::path moved = dir_.path() / "moved";
  fs::rename(project_dir_, moved);

  for (bool force : {false, true}) {
    EXPECT_EQ(message_of(apply_task(ctx_, task.id, force)),
              "项目目录不存在：" + project_dir_.string());
  }
  EXPECT_FALSE(fs::exists(project_dir_));
  EXPECT_EQ(status_of(task.id), "completed");
  EXPECT_FALSE(apply_was_interrupted(task_folder(task) / "base"));

  fs::rename(moved, project_dir_);
  auto applied = apply_task(ctx_, task.id, false);
  ASSERT_TRUE(applied.has_value()) << error_text(applied.error());
  EXPECT_EQ(*applied, 3);
}

// ---- a project on a full disk ----

std::string megabytes(char c, std::size_t n) {
  return std::string(n << 20, c);
}

// The project on a 20 MB file system of its own, holding a_mod.bin (2 MB) and
// 8 MB of the user's files; the task modifies a_mod.bin and adds b_new.bin
// (9 MB) and c_new.bin (2 MB). The apply writes a_mod.bin and b_new.bin and
// then finds the disk full.
class FullProjectDiskTest : public ReviewCommandsTest {
 protected:
  void SetUp() override {
    disk_ = dir_.path() / "small";
    if (auto refused = mount_small_disk(disk_, "size=20m")) GTEST_SKIP() << *refused;
    mounted_ = true;
    write(disk_ / "a_mod.bin", megabytes('a', 2));
    write(disk_ / "mine.bin", megabytes('m', 6));
    write(disk_ / "spare.bin", megabytes('s', 2));
    original_ = snapshot_tree(disk_);
    Project project{new_id("proj"), "small", disk_.string(), "", false, true, now_rfc3339()};
    ASSERT_TRUE(insert_project(ctx_.db, project).has_value());
    task_ = prepared_task("isolated", project);
    const fs::path workspace(*task_.workspace_path);
    write(workspace / "a_mod.bin", megabytes('A', 2));
    write(workspace / "b_new.bin", megabytes('B', 9));
    write(workspace / "c_new.bin", megabytes('C', 2));

    ASSERT_EQ(message_of(apply_task(ctx_, task_.id, false)),
              "写入文件失败：c_new.bin: No space left on device");
    ASSERT_EQ(read(disk_ / "a_mod.bin"), megabytes('A', 2));
    ASSERT_TRUE(fs::exists(disk_ / "b_new.bin"));
    ASSERT_FALSE(fs::exists(disk_ / "c_new.bin"));
  }

  void TearDown() override {
    if (mounted_) unmount_small_disk(disk_);
  }

  fs::path disk_;
  bool mounted_ = false;
  testing::TreeSnapshot original_;
  Task task_;
};

TEST_F(FullProjectDiskTest, TheTaskSaysItsApplyStoppedAndItCannotBeDeleted) {
  auto detail = get_task_detail(ctx_, task_.id);
  ASSERT_TRUE(detail.has_value()) << error_text(detail.error());
  std::vector<std::string> keys;
  for (const auto& item : detail->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"task", "events", "approvals", "running",
                                            "applyInterrupted"}));
  EXPECT_EQ((*detail)["applyInterrupted"], true);
  EXPECT_EQ(message_of(delete_task(ctx_, task_.id)),
            "上次「应用到项目」中途被中断，请先重新应用或放弃修改，再删除任务");
}

// The discard removes the 9 MB the apply added before it writes the old
// a_mod.bin back, for which the full disk had no room.
TEST_F(FullProjectDiskTest, DiscardMakesRoomBeforeItRestores) {
  auto discarded = discard_task(ctx_, task_.id);
  ASSERT_TRUE(discarded.has_value()) << error_text(discarded.error());
  EXPECT_EQ(*discarded, 2);
  EXPECT_EQ(snapshot_tree(disk_), original_);
  EXPECT_EQ(status_of(task_.id), "discarded");
  EXPECT_EQ(event_messages(task_.id),
            std::vector<std::string>{
                "已放弃修改，隔离工作区已删除，并撤回了中断的应用写入项目的 2 个文件"});
}

// With 3 MB made free, the retry writes only c_new.bin: rewriting b_new.bin
// would need room for a second copy of it.
TEST_F(FullProjectDiskTest, ARetryWritesOnlyWhatTheProjectLacks) {
  fs::remove(disk_ / "spare.bin");
  auto expected = snapshot_tree(fs::path(*task_.workspace_path));
  expected.erase("spare.bin");
  auto applied = apply_task(ctx_, task_.id, false);
  ASSERT_TRUE(applied.has_value()) << error_text(applied.error());
  EXPECT_EQ(*applied, 3);
  EXPECT_EQ(snapshot_tree(disk_), expected);
  EXPECT_EQ(status_of(task_.id), "applied");
  EXPECT_EQ(event_messages(task_.id), std::vector<std::string>{"已将 3 个文件的修改应用到项目"});
}

}  // namespace
}  // namespace korvale
