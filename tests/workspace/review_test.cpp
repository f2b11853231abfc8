/*
 * Tests the jobs that end a task. apply_workspace carries a task's changes into the project and
 * removes the task folder. discard_workspace drops them, restoring the project from the baseline
 * in direct mode. The lower-level apply_changes and restore_changes act on an explicit list of
 * FileChange entries. Each test builds a Fixture, a project with a few files plus a task folder
 * made by prepare_workspace, either isolated or direct. It then edits files, runs one job, and
 * checks the returned count or exact error text, the project's files, and whether the task folder,
 * its baseline or the apply mark remain.
 */
#include "workspace/review.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "workspace/task_folder.h"
#include "workspace/temp_tree.h"

namespace korvale {
namespace {

using testing::disk_usage;
using testing::exists_no_follow;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_sparse_file;

// A task id of the program's own form, whose removal leftovers a sweep deletes.
constexpr const char* kId = "task_0123456789abcdef0123456789abcdef";

// A project and a prepared task folder inside one temporary folder.
struct Fixture {
  TempDir tmp;
  std::filesystem::path data = tmp / "data";
  std::filesystem::path project = tmp / "project";
  std::filesystem::path task = tmp / "data/tasks" / kId;
  std::filesystem::path base = task / "base";
  // Holds the working-copy path prepare_workspace returns; tests of isolated mode write the task's
  // versions here.
  std::filesystem::path workspace;

  explicit Fixture(bool isolated,
                   std::initializer_list<std::pair<const char*, const char*>> files = {
                       {"keep.txt", "k\n"}, {"edit.txt", "v1\n"}, {"old.txt", "o\n"}}) {
    std::filesystem::create_directories(project);
    for (const auto& [name, content] : files) write_file(project / name, content);
    // The baseline is taken from the project as it is at this point, so later writes to the
    // project count as the user's own changes.
    auto prepared = prepare_workspace(project, task, isolated);
    EXPECT_TRUE(prepared);
    workspace = *prepared;
  }
};

TEST(ApplyWorkspace, IsolatedWithoutChangesReturnsZeroAndRemovesTheTaskFolder) {
  Fixture f(true);
  // Nothing differs between working copy and baseline, so the count is 0, yet the task folder is
  // still removed.
  auto count = apply_workspace(f.base, f.workspace, f.project, f.data, kId, false, false);
  ASSERT_TRUE(count) << error_text(count.error());
  EXPECT_EQ(*count, 0u);
  EXPECT_FALSE(exists_no_follow(f.task));
}

TEST(ApplyWorkspace, IsolatedCopiesChangesIntoTheProject) {
  Fixture f(true);
  write_file(f.workspace / "edit.txt", "v2\n");
  write_file(f.workspace / "sub/new.txt", "n\n");
  std::filesystem::remove(f.workspace / "old.txt");
  auto count = apply_workspace(f.base, f.workspace, f.project, f.data, kId, false, false);
  ASSERT_TRUE(count) << error_text(count.error());
  // 3 = edit.txt modified, sub/new.txt added, old.txt deleted; keep.txt is left as it was.
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(read_file(f.project / "edit.txt"), "v2\n");
  EXPECT_EQ(read_file(f.project / "sub/new.txt"), "n\n");
  EXPECT_FALSE(exists_no_follow(f.project / "old.txt"));
  EXPECT_EQ(read_file(f.project / "keep.txt"), "k\n");
}

// A sparse file the task made or changed reaches the project as sparse as it
// is in the working copy, and a restore puts the baseline's back as sparse.
TEST(ApplyWorkspace, SparseFilesStaySparseInTheProject) {
  // A 64 MiB file with written blocks only at the two listed offsets; the rest is a hole.
  constexpr off_t kSize = 64 << 20;
  for (const bool isolated : {true, false}) {
    Fixture f(isolated);
    write_sparse_file(f.workspace / "disk.img", kSize, {0, kSize - 4096});
    const off_t usage = disk_usage(f.workspace / "disk.img");
    // On a file system that fills holes there is nothing to compare, so the test is skipped.
    if (usage >= kSize / 2) GTEST_SKIP() << "this file system keeps no holes";
    if (isolated) {
      auto count = apply_workspace(f.base, f.workspace, f.project, f.data, kId, false, false);
      ASSERT_TRUE(count) << error_text(count.error());
    } else {
      // In direct mode the baseline gets its own sparse version for the discard to restore.
      write_sparse_file(f.base / "disk.img", kSize, {4096});
      auto count =
          discard_workspace(f.data, kId, WorkspacePaths{f.base, f.workspace, f.project}, true);
      ASSERT_TRUE(count) << error_text(count.error());
    }
    EXPECT_EQ(std::filesystem::file_size(f.project / "disk.img"),
              static_cast<std::uintmax_t>(kSize));
    // The limit allows 64 KiB over the source's usage; a copy that wrote the holes out as zeros
    // would use about 64 MiB.
    EXPECT_LE(disk_usage(f.project / "disk.img"), usage + (64 << 10)) << isolated;
  }
}

TEST(ApplyWorkspace, ConflictsRefuseUntilForced) {
  Fixture f(true);
  write_file(f.workspace / "edit.txt", "task\n");
  write_file(f.workspace / "keep.txt", "task\n");
  write_file(f.project / "edit.txt", "user\n");
  std::filesystem::remove(f.workspace / "old.txt");
  // Both sides deleted old.txt, yet it is still reported, since the project no longer matches the
  // baseline there.
  std::filesystem::remove(f.project / "old.txt");

  auto refused = apply_workspace(f.base, f.workspace, f.project, f.data, kId, false, false);
  ASSERT_FALSE(refused);
  // Conflict keys follow "CONFLICT:", one per line. keep.txt, changed only by the task, is not
  // among them.
  EXPECT_EQ(error_text(refused.error()), "CONFLICT:edit.txt\nold.txt");
  EXPECT_EQ(read_file(f.project / "edit.txt"), "user\n");
  EXPECT_EQ(read_file(f.project / "keep.txt"), "k\n");
  // The refusal writes nothing (keep.txt keeps its baseline text), and the baseline stays for the
  // next attempt.
  EXPECT_TRUE(exists_no_follow(f.base));

  auto forced = apply_workspace(f.base, f.workspace, f.project, f.data, kId, false, true);
  ASSERT_TRUE(forced) << error_text(forced.error());
  // Forced, all three changes land, overwriting the user's edit.txt.
  EXPECT_EQ(*forced, 3u);
  EXPECT_EQ(read_file(f.project / "edit.txt"), "task\n");
  EXPECT_EQ(read_file(f.project / "keep.txt"), "task\n");
  EXPECT_FALSE(exists_no_follow(f.task));
}

TEST(ApplyWorkspace, DirectModeOnlyDropsTheBaseline) {
  Fixture f(false);
  write_file(f.project / "edit.txt", "agent\n");
  write_file(f.project / "added.txt", "a\n");
  // Direct mode has already written into the project, so the apply counts edit.txt and added.txt,
  // removes the task folder and writes nothing.
  auto count = apply_workspace(f.base, f.workspace, f.project, f.data, kId, true, false);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(read_file(f.project / "edit.txt"), "agent\n");
  EXPECT_EQ(read_file(f.project / "added.txt"), "a\n");
  EXPECT_FALSE(exists_no_follow(f.task));
}

TEST(ApplyWorkspace, AFailedCopyKeepsWhatWasWrittenAndTheTaskFolder) {
  Fixture f(true, {});
  for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"}) {
    write_file(f.workspace / name, name);
  }
  // A folder under the name 3.txt is written to first: the copy itself fails,
  // where no check before the first write looks.
  std::filesystem::create_directories(f.project / temp_file_name(kId, "3.txt") / "inner");
  // Forced, so the conflict check cannot stop the run before the failing write.
  auto result = apply_workspace(f.base, f.workspace, f.project, f.data, kId, false, true);
  ASSERT_FALSE(result);
  // The files are taken in this order: 1.txt and 2.txt land, 3.txt fails, and 4.txt and 5.txt are
  // never written.
  EXPECT_EQ(result.error().message(), "写入文件失败：3.txt");
  EXPECT_EQ(read_file(f.project / "1.txt"), "1.txt");
  EXPECT_EQ(read_file(f.project / "2.txt"), "2.txt");
  EXPECT_FALSE(exists_no_follow(f.project / "4.txt"));
  // The baseline stays for a retry.
  EXPECT_TRUE(exists_no_follow(f.base));
}

// The mark of an apply stands only while the project may hold part of the
// changes: a failure before the first change leaves none, one after it keeps
// it for the retry or the discard. What can be seen before the first write
// fails before it. Every failure names the file or the folder.
enum class Obstacle {
  kFileOnTheWay,  // a file stands where the folder sub goes
  kProjectMissing,
  kTempNameTaken,  // a folder has the name sub/new.txt is first written under
};

struct FailedApplyCase {
  const char* name;
  bool edit_first;  // the task also changed edit.txt, which comes first
  Obstacle obstacle;
  const char* error;  // "{project}" stands for the project's path
  bool written;       // edit.txt was written before the failure
};

class FailedApplyTest : public ::testing::TestWithParam<FailedApplyCase> {};

TEST_P(FailedApplyTest, LeavesTheMarkOnlyAfterItsFirstChange) {
  const FailedApplyCase& c = GetParam();
  Fixture f(true);
  if (c.edit_first) write_file(f.workspace / "edit.txt", "v2\n");
  write_file(f.workspace / "sub/new.txt", "n\n");
  switch (c.obstacle) {
    case Obstacle::kFileOnTheWay:
      write_file(f.project / "sub", "the user's\n");
      break;
    case Obstacle::kProjectMissing:
      std::filesystem::remove_all(f.project);
      break;
    case Obstacle::kTempNameTaken:
      std::filesystem::create_directories(f.project / "sub" / temp_file_name(kId, "new.txt"));
      break;
  }
  // Forced, so only the obstacle can stop the apply.
  auto result = apply_to_project(f.base, f.workspace, f.project, kId, false, true);
  ASSERT_FALSE(result);
  std::string error = c.error;
  // The fixture's project path differs on each run, so it is put in at run time.
  if (auto at = error.find("{project}"); at != std::string::npos) {
    error.replace(at, 9, f.project.string());
  }
  EXPECT_EQ(error_text(result.error()), error);
  if (c.obstacle != Obstacle::kProjectMissing) {
    // The project is gone in the missing case, so there is no edit.txt to read.
    EXPECT_EQ(read_file(f.project / "edit.txt"), c.written ? "v2\n" : "v1\n");
  }
  // The mark must stand exactly when edit.txt had already been written.
  EXPECT_EQ(apply_was_interrupted(f.base), c.written);
}

// A file at sub fails the apply even when edit.txt was changed too, and edit.txt stays at v1,
// because that obstacle is seen before any write. A folder holding the temp name is only met at
// the write itself, after edit.txt has landed, so the mark remains.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailedApplyTest,
    ::testing::Values(FailedApplyCase{"file_on_the_way", false, Obstacle::kFileOnTheWay,
                                      "写入文件失败：sub/new.txt: Not a directory", false},
                      FailedApplyCase{"file_on_the_way_seen_before_a_write", true,
                                      Obstacle::kFileOnTheWay,
                                      "写入文件失败：sub/new.txt: Not a directory", false},
                      FailedApplyCase{"project_missing", true, Obstacle::kProjectMissing,
                                      "项目目录不存在：{project}", false},
                      FailedApplyCase{"temp_name_taken_after_a_write", true,
                                      Obstacle::kTempNameTaken,
                                      "写入文件失败：sub/new.txt: File exists", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApplyWorkspace, ConflictsAreReportedBeforeTheTaskIdIsChecked) {
  Fixture f(true);
  write_file(f.workspace / "edit.txt", "task\n");
  write_file(f.project / "edit.txt", "user\n");
  // The conflict is found first, so the bad id never gets its turn.
  auto refused = apply_workspace(f.base, f.workspace, f.project, f.data, "bad-id", false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "CONFLICT:edit.txt");
}

TEST(ApplyWorkspace, AnInvalidTaskIdFailsOnlyWhenTheTaskFolderIsRemoved) {
  Fixture f(true);
  write_file(f.workspace / "edit.txt", "task\n");
  // The id is checked only when the task folder is removed, after the changes are in the project,
  // so the task folder remains.
  auto result = apply_workspace(f.base, f.workspace, f.project, f.data, "bad-id", false, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(error_text(result.error()), "无效的任务 ID");
  EXPECT_EQ(read_file(f.project / "edit.txt"), "task\n");
  EXPECT_TRUE(exists_no_follow(f.task));
}

TEST(DiscardWorkspace, AnInvalidTaskIdFailsOnlyAfterTheRestore) {
  Fixture f(false);
  write_file(f.project / "edit.txt", "agent\n");
  // The restore runs first: edit.txt is back to v1 before the bad id fails the removal.
  auto result =
      discard_workspace(f.data, "bad-id", WorkspacePaths{f.base, f.project, f.project}, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(error_text(result.error()), "无效的任务 ID");
  EXPECT_EQ(read_file(f.project / "edit.txt"), "v1\n");
  EXPECT_TRUE(exists_no_follow(f.task));
}

TEST(DiscardWorkspace, DirectRestoresTheProjectFromTheBaseline) {
  Fixture f(false);
  write_file(f.project / "added.txt", "a\n");
  write_file(f.project / "edit.txt", "agent\n");
  auto count = discard_workspace(f.data, kId, WorkspacePaths{f.base, f.project, f.project}, true);
  ASSERT_TRUE(count) << error_text(count.error());
  // 2 = added.txt removed and edit.txt restored to v1.
  EXPECT_EQ(*count, 2u);
  EXPECT_FALSE(exists_no_follow(f.project / "added.txt"));
  EXPECT_EQ(read_file(f.project / "edit.txt"), "v1\n");
  EXPECT_FALSE(exists_no_follow(f.task));
}

TEST(DiscardWorkspace, IsolatedLeavesTheProjectAlone) {
  Fixture f(true);
  write_file(f.workspace / "edit.txt", "task\n");
  auto count =
      discard_workspace(f.data, kId, WorkspacePaths{f.base, f.workspace, f.project}, false);
  ASSERT_TRUE(count);
  // An isolated discard counts 0 and leaves the project alone, even though the working copy had a
  // change.
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(read_file(f.project / "edit.txt"), "v1\n");
  EXPECT_FALSE(exists_no_follow(f.task));
}

// The project's folder swapped for a link to another of the user's folders
// after the task was prepared: neither an apply nor a discard writes there,
// and the task folder stays for when the project is back.
TEST(ProjectPathSwappedForALink, NoApplyOrDiscardWritesThroughIt) {
  for (const bool isolated : {true, false}) {
    SCOPED_TRACE(isolated ? "isolated" : "direct");
    Fixture f(isolated);
    write_file(f.workspace / "edit.txt", "task\n");
    write_file(f.workspace / "added.txt", "a\n");
    const auto elsewhere = f.tmp / "elsewhere";
    write_file(elsewhere / "edit.txt", "mine\n");
    // The real project is moved aside, and a link to elsewhere, which holds the user's own
    // edit.txt, takes its place.
    std::filesystem::rename(f.project, f.tmp / "project.moved");
    std::filesystem::create_directory_symlink(elsewhere, f.project);
    const std::string refusal = "项目路径已指向别处（路径上出现了符号链接）：" + f.project.string();
    const WorkspacePaths paths{f.base, isolated ? f.workspace : f.project, f.project};
    auto applied =
        apply_workspace(f.base, paths.workspace, f.project, f.data, kId, !isolated, true);
    ASSERT_FALSE(applied);
    EXPECT_EQ(error_text(applied.error()), refusal);
    if (isolated) {
      // An apply killed midway left part of its changes: the discard would
      // take them back from the project.
      write_file(f.task / "applying", "");
    }
    // In isolated mode the mark makes the discard try to take changes back from the project, so it
    // too must see the link.
    auto discarded = discard_workspace(f.data, kId, paths, !isolated);
    ASSERT_FALSE(discarded);
    EXPECT_EQ(error_text(discarded.error()), refusal);
    EXPECT_EQ(read_file(elsewhere / "edit.txt"), "mine\n");
    EXPECT_FALSE(exists_no_follow(elsewhere / "added.txt"));
    EXPECT_FALSE(exists_no_follow(elsewhere / "keep.txt"));
    // Nothing reached elsewhere, and the baseline stays for when the project is back.
    EXPECT_TRUE(exists_no_follow(f.base));
  }
}

TEST(DiscardWorkspace, WithoutAWorkspaceSucceedsWithNothingToRemove) {
  TempDir tmp;
  // With no workspace paths there is nothing to restore or delete, and the count is 0.
  auto count = discard_workspace(tmp / "data", kId, std::nullopt, true);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
}

// A lost baseline or working copy must never read as an empty tree.
TEST(MissingTrees, DirectDiscardWithoutBaselineDeletesNothing) {
  Fixture f(false);
  std::filesystem::remove_all(f.base);
  auto result = discard_workspace(f.data, kId, WorkspacePaths{f.base, f.project, f.project}, true);
  ASSERT_FALSE(result);
  // The restore fails on the missing baseline and deletes no project file.
  EXPECT_EQ(result.error().message(), "基线快照不存在：" + f.base.string());
  EXPECT_EQ(read_file(f.project / "keep.txt"), "k\n");
}

TEST(MissingTrees, IsolatedApplyWithoutWorkingCopyDeletesNothing) {
  Fixture f(true);
  std::filesystem::remove_all(f.workspace);
  auto result = apply_workspace(f.base, f.workspace, f.project, f.data, kId, false, true);
  ASSERT_FALSE(result);
  // A missing working copy is an error, not an empty tree whose apply would delete every project
  // file.
  EXPECT_EQ(result.error().message(), "工作区不存在：" + f.workspace.string());
  EXPECT_EQ(read_file(f.project / "keep.txt"), "k\n");
  EXPECT_TRUE(exists_no_follow(f.base));
}

TEST(MissingTrees, ABaselineThatIsAFileIsNoEmptyTree) {
  Fixture f(false);
  std::filesystem::remove_all(f.base);
  // A plain file where the baseline folder belongs must also fail rather than be read as empty.
  write_file(f.base, "not a folder");
  auto result = discard_workspace(f.data, kId, WorkspacePaths{f.base, f.project, f.project}, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(read_file(f.project / "keep.txt"), "k\n");
}

// After a removal that stopped midway the retried job finds no baseline
// instead of a partial one.
TEST(InterruptedRemoval, RetriedDiscardTouchesNoProjectFile) {
  Fixture f(false);
  // What an interrupted removal leaves: the folder renamed, partly deleted.
  auto retired = retire_task_dir(f.task);
  ASSERT_TRUE(retired && *retired);
  std::filesystem::remove(f.task.string() + ".removing/base/keep.txt");
  // The task folder is gone from its own path, so the retried discard finds no baseline and fails
  // without touching keep.txt.
  auto retried = discard_workspace(f.data, kId, WorkspacePaths{f.base, f.project, f.project}, true);
  ASSERT_FALSE(retried);
  EXPECT_EQ(read_file(f.project / "keep.txt"), "k\n");
  // The next removal sweeps the leftover.
  ASSERT_TRUE(remove_task_dir(f.data / "tasks/task_2"));
  EXPECT_FALSE(exists_no_follow(f.task.string() + ".removing"));
}

TEST(LinkedTargets, ApplyNeverWritesThroughALinkInTheProject) {
  Fixture f(true, {{"docs/readme.txt", "r\n"}, {"a.txt", "a\n"}});
  TempDir outside;
  write_file(outside / "readme.txt", "outside\n");
  write_file(f.workspace / "a.txt", "task\n");
  write_file(f.workspace / "docs/readme.txt", "task\n");
  std::filesystem::remove_all(f.project / "docs");
  std::filesystem::create_directory_symlink(outside.path(), f.project / "docs");

  // Unforced, the linked file is a conflict and nothing is written.
  auto refused = apply_workspace(f.base, f.workspace, f.project, f.data, kId, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "CONFLICT:docs/readme.txt");
  // The refusal comes before any write, so even the unrelated a.txt keeps its text.
  EXPECT_EQ(read_file(f.project / "a.txt"), "a\n");

  // Forced, the task's version replaces the link; the link's target is untouched.
  auto forced = apply_workspace(f.base, f.workspace, f.project, f.data, kId, false, true);
  // The forced apply replaces the linked folder with a real one holding the task's file.
  ASSERT_TRUE(forced) << error_text(forced.error());
  EXPECT_EQ(read_file(outside / "readme.txt"), "outside\n");
  EXPECT_FALSE(std::filesystem::is_symlink(f.project / "docs"));
  EXPECT_EQ(read_file(f.project / "docs/readme.txt"), "task\n");
  EXPECT_EQ(read_file(f.project / "a.txt"), "task\n");
}

TEST(LinkedTargets, ForcedApplyReplacesALinkAtTheTarget) {
  Fixture f(true, {{"notes.md", "n\n"}});
  TempDir outside;
  write_file(outside / "target.md", "outside\n");
  write_file(f.workspace / "notes.md", "task\n");
  std::filesystem::remove(f.project / "notes.md");
  std::filesystem::create_symlink(outside / "target.md", f.project / "notes.md");

  // A link at the file's own path is replaced by the task's file; its target keeps its text.
  auto forced = apply_workspace(f.base, f.workspace, f.project, f.data, kId, false, true);
  ASSERT_TRUE(forced) << error_text(forced.error());
  EXPECT_FALSE(std::filesystem::is_symlink(f.project / "notes.md"));
  EXPECT_EQ(read_file(f.project / "notes.md"), "task\n");
  EXPECT_EQ(read_file(outside / "target.md"), "outside\n");
}

TEST(LinkedTargets, RestoreNeverDeletesThroughALink) {
  TempDir tmp, outside;
  write_file(outside / "x.txt", "precious");
  std::filesystem::create_directories(tmp / "project");
  std::filesystem::create_directory_symlink(outside.path(), tmp / "project/lib");
  // The change says lib/x.txt was added, which a restore undoes by deleting it, but lib is a link
  // to the outside folder.
  std::vector<FileChange> changes{{"lib/x.txt", "added", false, "", 1, 0}};
  // Nothing of the project's own is there to remove: the file lies behind a link.
  auto result = restore_changes(tmp / "base", tmp / "project", changes);
  ASSERT_TRUE(result) << error_text(result.error());
  EXPECT_EQ(read_file(outside / "x.txt"), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "project/lib"));
}

// A folder a restore would replace by the baseline's file, where it may hold
// the user's entries (the take-back of a killed apply), stays with all it
// holds when it holds anything but files the task added: the restore fails
// before its first write.
struct KeptCase {
  const char* name;
  const char* kept;  // below the folder
  void (*make)(const std::filesystem::path& folder);
};

class KeptInReplacedFolderTest : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptInReplacedFolderTest, RestoreFailsBeforeWritingAndDeletesNothing) {
  TempDir tmp;
  write_file(tmp / "base/a.txt", "a\n");
  write_file(tmp / "base/config", "c\n");
  write_file(tmp / "project/a.txt", "task\n");
  write_file(tmp / "project/config/inner", "new\n");
  GetParam().make(tmp / "project/config");
  // In the baseline config is a file; the task made it a folder with one added entry,
  // config/inner.
  const std::vector<FileChange> changes{{"a.txt", "modified", false, "", 1, 1},
                                        {"config", "deleted", false, "", 0, 1},
                                        {"config/inner", "added", false, "", 1, 0}};

  // kChecked makes the restore look inside such a folder before writing. Any entry not listed as
  // added, even an ignored .git, a link or a fifo, stops it.
  auto restored =
      restore_changes(tmp / "base", tmp / "project", changes, {}, ReplacedFolders::kChecked);
  ASSERT_FALSE(restored);
  const std::string kept = std::string("config/") + GetParam().kept;
  EXPECT_EQ(error_text(restored.error()),
            "恢复文件失败：config: 文件夹中有任务未改动的内容：" + kept);
  // a.txt still holds the task's text, so the check ran before the first write.
  EXPECT_EQ(read_file(tmp / "project/a.txt"), "task\n");
  EXPECT_EQ(read_file(tmp / "project/config/inner"), "new\n");
  EXPECT_TRUE(exists_no_follow(tmp / "project" / kept));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, KeptInReplacedFolderTest,
    ::testing::Values(KeptCase{"users_file", "mine.txt",
                               [](const std::filesystem::path& folder) {
                                 write_file(folder / "mine.txt", "m");
                               }},
                      KeptCase{"ignored_folder", "sub/.git",
                               [](const std::filesystem::path& folder) {
                                 std::filesystem::create_directories(folder / "sub/.git");
                               }},
                      KeptCase{"link", "link",
                               [](const std::filesystem::path& folder) {
                                 // A relative link to the added file still counts as an entry the
                                 // task did not make.
                                 std::filesystem::create_symlink("inner", folder / "link");
                               }},
                      KeptCase{"fifo", "fifo",
                               [](const std::filesystem::path& folder) {
                                 // mkfifo makes a named pipe, neither a regular file nor a folder.
                                 ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExactKeys, AChangeToASpacedNameNeverTouchesTheTrimmedName) {
  TempDir tmp;
  write_file(tmp / "project/notes.txt", "user");
  write_file(tmp / "project/ notes.txt", "spaced");
  write_file(tmp / "ws/ notes.txt", "task");
  std::vector<FileChange> deleted{{" notes.txt", "deleted", false, "", 0, 1}};
  // Deleting " notes.txt" removes only that exact name; the unspaced notes.txt stays.
  ASSERT_TRUE(apply_changes(tmp / "ws", tmp / "project", deleted));
  EXPECT_EQ(read_file(tmp / "project/notes.txt"), "user");
  EXPECT_FALSE(exists_no_follow(tmp / "project/ notes.txt"));

  std::vector<FileChange> modified{{" notes.txt", "modified", false, "", 1, 1}};
  // Modifying copies the working copy's " notes.txt" to the same spaced name in the project.
  ASSERT_TRUE(apply_changes(tmp / "ws", tmp / "project", modified));
  EXPECT_EQ(read_file(tmp / "project/ notes.txt"), "task");
  EXPECT_EQ(read_file(tmp / "project/notes.txt"), "user");
}

TEST(ApplyChanges, RefusesKeysOutsideTheProjectBeforeWriting) {
  TempDir tmp;
  write_file(tmp / "ws/a.txt", "a");
  std::vector<FileChange> changes{{"a.txt", "added", false, "", 1, 0},
                                  {"../escape.txt", "added", false, "", 1, 0}};
  // Every key is checked before the first write, so the valid a.txt is not written either.
  auto result = apply_changes(tmp / "ws", tmp / "project", changes);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "路径超出工作区范围：../escape.txt");
  EXPECT_FALSE(exists_no_follow(tmp / "project/a.txt"));
}

TEST(ApplyChanges, ADeletionThatIsAlreadyDoneIsSkipped) {
  TempDir tmp;
  std::vector<FileChange> changes{{"gone.txt", "deleted", false, "", 0, 1}};
  // Neither ws nor project exists; a deletion whose file is already absent still succeeds.
  EXPECT_TRUE(apply_changes(tmp / "ws", tmp / "project", changes));
}

}  // namespace
}  // namespace korvale
