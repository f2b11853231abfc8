// What a review job killed midway leaves behind, and what a retry makes of it.
// Each case runs the job in a child process (this test program again, in its
// child mode) that a test-only kill point ends with SIGKILL at a chosen file.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_run.h"
#include "workspace/review.h"
#include "workspace/task_folder.h"
#include "workspace/temp_tree.h"

extern char** environ;

namespace korvale {
namespace {

using testing::exists_no_follow;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Names the task folder data/tasks/task_crash and the pattern of the temp files a job leaves in
// the project.
constexpr const char* kId = "task_crash";
// With 100 files, kill points such as before-rename:50 land midway through a job.
constexpr int kFiles = 100;
constexpr const char* kChildVar = "KORVALE_TEST_REVIEW_CHILD";

// Old and new contents differ in length (20000 vs 19000 bytes) and in letter case, so a file cut
// off midway matches neither. For i = 27 the old content is 20000 'b's and the new one 19000 'B's.
std::string old_content(int i) {
  return std::string(20'000, static_cast<char>('a' + i % 26));
}
std::string new_content(int i) {
  return std::string(19'000, static_cast<char>('A' + i % 26));
}
// Spreads the files over seven folders: i = 15 gives src/d1/f15.
std::string name_of(int i) {
  return "src/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
}

// The child mode: runs one job on the folders named in the environment, then
// exits; the kill point ends it earlier.
TEST(ReviewCrashChild, RunsTheJob) {
  // Only a process started by run_child has this variable, and it holds the fixture's temporary
  // root. A normal test run skips this test.
  const char* spec = std::getenv(kChildVar);
  if (spec == nullptr) GTEST_SKIP() << "child mode only";
  const std::filesystem::path root(spec);
  const std::string job = read_file(root / "job");
  const std::filesystem::path base = root / "data/tasks" / kId / "base";
  Result<std::uint64_t> done;
  // The job file written by CrashFixture picks the work. "apply" copies the isolated working copy
  // into the project. Anything else discards in direct mode, restoring the project from the
  // baseline.
  if (job == "apply") {
    done = apply_to_project(base, root / "data/tasks" / kId / "workspace", root / "project", kId,
                            false, false);
  } else {
    done = discard_in_project(kId, WorkspacePaths{base, root / "project", root / "project"}, true);
  }
  // Reaching here means the kill point never fired; the parent's WIFSIGNALED check then fails.
  ASSERT_TRUE(done) << error_text(done.error());
}

// Runs the child mode on `root` with KORVALE_TEST_KILL_AT=`kill_at`; returns
// the wait status.
int run_child(const std::filesystem::path& root, const std::string& kill_at) {
  // The kill-at value names a place relative to a file's rename, before or after, and the number
  // picks the file at which the child is killed.
  return testing::run_test_as_child(
      "ReviewCrashChild.RunsTheJob",
      {std::string(kChildVar) + "=" + root.string(), "KORVALE_TEST_KILL_AT=" + kill_at});
}

// The project's files whose name is one a job uses for its temp files.
std::vector<std::string> temp_files(const std::filesystem::path& project) {
  // Walks the whole project, so a temp file left in any subfolder is found. is_temp_file_name
  // decides from the task id and the bare file name.
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(project)) {
    const std::string name = entry.path().filename().string();
    if (is_temp_file_name(kId, name)) found.push_back(entry.path().string());
  }
  return found;
}

// A project of kFiles files (plus one the task deletes) and its task folder;
// the working copy (isolated) or the project itself (direct) holds the task's
// version of every file.
struct CrashFixture {
  TempDir tmp;
  std::filesystem::path project = tmp / "project";
  std::filesystem::path task = tmp / "data/tasks" / kId;

  CrashFixture(const std::string& job, bool isolated) {
    // The 100 files plus src/gone.txt are written before prepare_workspace, so they are part of
    // the baseline.
    for (int i = 0; i < kFiles; ++i) write_file(project / name_of(i), old_content(i));
    write_file(project / "src/gone.txt", "gone\n");
    auto prepared = prepare_workspace(project, task, isolated);
    EXPECT_TRUE(prepared);
    // Isolated mode puts the task's versions in data/tasks/<id>/workspace, while direct mode
    // overwrites the project itself. Either way the baseline keeps the old versions, and deleting
    // src/gone.txt makes a full job 101 changes.
    const std::filesystem::path changed = isolated ? task / "workspace" : project;
    for (int i = 0; i < kFiles; ++i) write_file(changed / name_of(i), new_content(i));
    std::filesystem::remove(changed / "src/gone.txt");
    // The job file sits at the temporary root, where the child reads it as root / "job".
    write_file(tmp / "job", job);
  }

  // Every project file is whole: the old or the new version, never a cut one.
  void expect_each_file_old_or_new() {
    for (int i = 0; i < kFiles; ++i) {
      const std::string content = read_file(project / name_of(i));
      EXPECT_TRUE(content == old_content(i) || content == new_content(i))
          << name_of(i) << " holds " << content.size() << " bytes";
    }
  }
};

class KilledApplyTest : public ::testing::TestWithParam<const char*> {};

TEST_P(KilledApplyTest, RetryWithoutForceFinishesAndLeavesNoTempFile) {
  CrashFixture f("apply", true);
  const int status = run_child(f.tmp.path(), GetParam());
  // The child must die by SIGKILL; a normal exit means the kill point was never reached and
  // nothing was tested.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  // Even after the kill, each file must hold one whole version.
  f.expect_each_file_old_or_new();

  // The retry is not forced, yet the files the killed run already wrote do not count as conflicts.
  // It reports all 100 files plus the deletion, 101.
  auto retried = apply_workspace(f.task / "base", f.task / "workspace", f.project, f.tmp / "data",
                                 kId, false, false);
  ASSERT_TRUE(retried) << error_text(retried.error());
  EXPECT_EQ(*retried, static_cast<std::uint64_t>(kFiles + 1));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(read_file(f.project / name_of(i)), new_content(i));
  EXPECT_FALSE(exists_no_follow(f.project / "src/gone.txt"));
  // The retry also clears the temp file the kill left, wherever it lies.
  EXPECT_TRUE(temp_files(f.project).empty());
  // A finished apply removes the task folder.
  EXPECT_FALSE(exists_no_follow(f.task));
}

// Kill points cover the first, a middle and the last file, before and after the rename.
INSTANTIATE_TEST_SUITE_P(KillPoints, KilledApplyTest,
                         ::testing::Values("before-rename:1", "before-rename:50", "after-rename:50",
                                           "before-rename:100", "after-rename:100"));

TEST(KilledApply, ADiscardAfterwardsRemovesTheTempFileAndKeepsWhatWasWritten) {
  CrashFixture f("apply", true);
  const int status = run_child(f.tmp.path(), "before-rename:10");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  // A kill before the rename of file 10 leaves exactly one temp file in the project.
  ASSERT_EQ(temp_files(f.project).size(), 1u);

  // A discard of an isolated task (last argument false) clears that temp file without undoing the
  // files already renamed into place.
  auto discarded = discard_workspace(
      f.tmp / "data", kId, WorkspacePaths{f.task / "base", f.task / "workspace", f.project}, false);
  ASSERT_TRUE(discarded) << error_text(discarded.error());
  EXPECT_TRUE(temp_files(f.project).empty());
  f.expect_each_file_old_or_new();
}

TEST(KilledApply, UserEditsAfterTheCrashStillConflict) {
  CrashFixture f("apply", true);
  const int status = run_child(f.tmp.path(), "after-rename:5");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  // An edit made after the crash differs from both the baseline and the task's version.
  write_file(f.project / name_of(kFiles - 1), "the user's\n");
  auto retried =
      apply_to_project(f.task / "base", f.task / "workspace", f.project, kId, false, false);
  ASSERT_FALSE(retried);
  // The retry still reports that file as a conflict, even though the killed run's own writes pass.
  EXPECT_EQ(error_text(retried.error()), "CONFLICT:" + name_of(kFiles - 1));
}

class KilledRestoreTest : public ::testing::TestWithParam<const char*> {};

TEST_P(KilledRestoreTest, RetriedDiscardRestoresEverythingAndLeavesNoTempFile) {
  // Direct mode: the project holds the task's versions, and the discard restores the old ones from
  // the baseline.
  CrashFixture f("discard", false);
  const int status = run_child(f.tmp.path(), GetParam());
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  f.expect_each_file_old_or_new();

  // With the project passed as working copy and direct set, the retried discard restores every
  // file and brings back src/gone.txt.
  auto retried = discard_workspace(f.tmp / "data", kId,
                                   WorkspacePaths{f.task / "base", f.project, f.project}, true);
  ASSERT_TRUE(retried) << error_text(retried.error());
  // Every file must hold its baseline content, even one the killed run had already restored.
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(read_file(f.project / name_of(i)), old_content(i));
  EXPECT_EQ(read_file(f.project / "src/gone.txt"), "gone\n");
  EXPECT_TRUE(temp_files(f.project).empty());
  EXPECT_FALSE(exists_no_follow(f.task));
}

// Three kill points cover the restore's first file and a middle one, before and after the rename.
INSTANTIATE_TEST_SUITE_P(KillPoints, KilledRestoreTest,
                         ::testing::Values("before-rename:1", "before-rename:60",
                                           "after-rename:60"));

TEST(KilledRestore, ADirectApplyAfterwardsDropsTheTempFileFromTheCount) {
  CrashFixture f("discard", false);
  const int status = run_child(f.tmp.path(), "before-rename:3");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  // A kill before the rename of file 3 leaves one temp file, after two files were already
  // restored.
  ASSERT_EQ(temp_files(f.project).size(), 1u);
  auto applied =
      apply_workspace(f.task / "base", f.project, f.project, f.tmp / "data", kId, true, false);
  ASSERT_TRUE(applied) << error_text(applied.error());
  // The two restored files no longer differ from the baseline, so 98 changed files plus the
  // deleted src/gone.txt give 99. The temp file is not counted.
  EXPECT_EQ(*applied, static_cast<std::uint64_t>(kFiles - 2 + 1));
  EXPECT_TRUE(temp_files(f.project).empty());
}

// A folder of the project swapped back and forth for a link to an outside
// folder while the apply writes into it: nothing may land outside.
TEST(SwappedFolders, ApplyNeverWritesOutsideTheProject) {
  TempDir tmp, outside;
  const std::filesystem::path project = tmp / "project";
  const std::filesystem::path task = tmp / "data/tasks" / kId;
  // 500 files in sub, and 500 more in a new sub/deeper, keep the apply writing long enough for the
  // swapper to catch it mid-write.
  for (int i = 0; i < 500; ++i) write_file(project / "sub" / ("f" + std::to_string(i)), "old");
  auto prepared = prepare_workspace(project, task, true);
  ASSERT_TRUE(prepared);
  for (int i = 0; i < 500; ++i) {
    write_file(task / "workspace/sub" / ("f" + std::to_string(i)), "new");
    write_file(task / "workspace/sub/deeper" / ("g" + std::to_string(i)), "new");
  }

  std::atomic<bool> stop{false};
  // The swapper moves sub aside and puts a link to the outside folder in its place. It then
  // yields, removes the link and moves the real folder back. A rename that fails because sub is
  // momentarily a link or absent just retries.
  std::thread swapper([&] {
    const std::string sub = (project / "sub").string();
    const std::string aside = (project / "sub.aside").string();
    while (!stop.load()) {
      if (::rename(sub.c_str(), aside.c_str()) != 0) continue;
      (void)::symlink(outside.path().c_str(), sub.c_str());
      std::this_thread::yield();
      (void)::unlink(sub.c_str());
      (void)::rename(aside.c_str(), sub.c_str());
    }
  });
  // Results are ignored, since rounds may fail when they meet the link; only where writes land is
  // checked. The last argument forces the apply, so conflicts cannot stop a round before it
  // writes.
  for (int round = 0; round < 3; ++round) {
    (void)apply_to_project(task / "base", task / "workspace", project, kId, false, true);
  }
  stop = true;
  swapper.join();

  std::size_t written_outside = 0;
  // Any entry at all below the outside folder means a write went through the link.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(outside.path())) {
    (void)entry;
    ++written_outside;
  }
  EXPECT_EQ(written_outside, 0u);
}

}  // namespace
}  // namespace korvale
