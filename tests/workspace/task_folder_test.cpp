#include "workspace/task_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workspace/temp_tree.h"
#include "workspace/tree.h"

namespace korvale {
namespace {

using testing::disk_usage;
using testing::exists_no_follow;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_sparse_file;

TEST(ListTree, OrdersByBytesAndSkipsIgnoredFoldersAndLinks) {
  TempDir outside, tmp;
  const auto root = tmp / "p";
  write_file(outside / "o.txt", "o");
  for (const char* name :
       {"b.txt", "B.txt", "a/x", "a.b", "src/build/gen.o", "pkg/node_modules/m.js", "out",
        "src/out", "Build/kept", "node_modules/n.js", "a\\b"}) {
    write_file(root / name, "x");
  }
  std::filesystem::create_directory(root / "empty");
  std::filesystem::create_directory_symlink(outside.path(), root / "linked");
  std::filesystem::create_symlink(outside / "o.txt", root / "link.txt");
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);

  auto listing = list_tree(root);
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(*listing,
            (Listing{"B.txt", "Build/kept", "a.b", "a/x", "a\\b", "b.txt", "out", "src/out"}));
}

TEST(ListTree, MissingRootIsEmptyButAFileRootIsAnError) {
  TempDir tmp;
  auto missing = list_tree(tmp / "nope");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  write_file(tmp / "file", "x");
  EXPECT_FALSE(list_tree(tmp / "file"));
}

TEST(ListTree, KeepsNamesThatAreNotUtf8SoTheyCanBeCopied) {
  TempDir tmp;
  const std::string name = "bad\xff.txt";
  write_file(tmp / "p" / name, "x");
  ASSERT_TRUE(copy_tree(tmp / "p", tmp / "q"));
  EXPECT_EQ(read_file(tmp / "q" / name), "x");
}

TEST(CopyTree, CopiesFilesWithModesAndNothingElse) {
  TempDir tmp;
  write_file(tmp / "p/bin/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(chmod((tmp / "p/bin/run.sh").c_str(), 0755), 0);
  write_file(tmp / "p/.git/HEAD", "ref");
  std::filesystem::create_directories(tmp / "p/empty/inner");
  ASSERT_TRUE(copy_tree(tmp / "p", tmp / "c"));
  struct stat st {};
  ASSERT_EQ(stat((tmp / "c/bin/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(exists_no_follow(tmp / "c/.git"));
  EXPECT_FALSE(exists_no_follow(tmp / "c/empty"));
}

TEST(CopyTree, NamesTheFileThatCouldNotBeCopied) {
  TempDir tmp;
  write_file(tmp / "p/a.txt", "a");
  write_file(tmp / "p/b.txt", "b");
  std::filesystem::create_directories(tmp / "c/b.txt");  // a folder where the file goes
  auto copied = copy_tree(tmp / "p", tmp / "c");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "复制文件失败：b.txt");
  EXPECT_EQ(read_file(tmp / "c/a.txt"), "a");
}

TEST(PrepareWorkspace, IsolatedCopiesTwiceAndLinksDependencyFolders) {
  TempDir tmp;
  const auto project = tmp / "project";
  write_file(project / "src/main.c", "int main;");
  write_file(project / "node_modules/dep/index.js", "dep");
  write_file(project / "venv/bin/python", "py");
  const auto task = tmp / "data/tasks/task_1";

  auto workspace = prepare_workspace(project, task, true);
  ASSERT_TRUE(workspace) << error_text(workspace.error());
  EXPECT_EQ(*workspace, task / "workspace");
  EXPECT_EQ(read_file(task / "base/src/main.c"), "int main;");
  EXPECT_EQ(read_file(task / "workspace/src/main.c"), "int main;");
  EXPECT_FALSE(exists_no_follow(task / "base/node_modules"));
  EXPECT_TRUE(std::filesystem::is_symlink(task / "workspace/node_modules"));
  EXPECT_EQ(std::filesystem::read_symlink(task / "workspace/node_modules"),
            project / "node_modules");
  EXPECT_TRUE(std::filesystem::is_symlink(task / "workspace/venv"));
  EXPECT_FALSE(exists_no_follow(task / "workspace/.venv"));

  // Removing the task folder leaves the linked folders alone.
  ASSERT_TRUE(remove_task_dir(task));
  EXPECT_FALSE(exists_no_follow(task));
  EXPECT_EQ(read_file(project / "node_modules/dep/index.js"), "dep");
  EXPECT_EQ(read_file(project / "venv/bin/python"), "py");
}

TEST(PrepareWorkspace, DirectModeCopiesOnlyTheBaseline) {
  TempDir tmp;
  write_file(tmp / "project/a.txt", "a");
  write_file(tmp / "project/node_modules", "a file, not a folder");
  auto workspace = prepare_workspace(tmp / "project", tmp / "t", false);
  ASSERT_TRUE(workspace);
  EXPECT_EQ(*workspace, tmp / "project");
  EXPECT_TRUE(exists_no_follow(tmp / "t/base/a.txt"));
  EXPECT_TRUE(exists_no_follow(tmp / "t/base/node_modules"));
  EXPECT_FALSE(exists_no_follow(tmp / "t/workspace"));
}

// A large sparse file (a disk image, a database) takes as little room in the
// baseline and the working copy as in the project.
TEST(PrepareWorkspace, SparseFileStaysSparseInTheBaselineAndTheWorkingCopy) {
  constexpr off_t kSize = 256 << 20;
  TempDir tmp;
  std::filesystem::create_directories(tmp / "project");
  write_sparse_file(tmp / "project/disk.img", kSize, {0, 128 << 20, kSize - 4096});
  const off_t project_usage = disk_usage(tmp / "project/disk.img");
  if (project_usage >= kSize / 2) GTEST_SKIP() << "this file system keeps no holes";

  auto workspace = prepare_workspace(tmp / "project", tmp / "t", true);
  ASSERT_TRUE(workspace) << error_text(workspace.error());
  for (const auto& copy : {tmp / "t/base/disk.img", tmp / "t/workspace/disk.img"}) {
    EXPECT_EQ(std::filesystem::file_size(copy), static_cast<std::uintmax_t>(kSize)) << copy;
    EXPECT_LE(disk_usage(copy), project_usage + (64 << 10)) << copy;
  }
}

TEST(PrepareWorkspace, RefusesAMissingProjectAndWrapsCopyFailures) {
  TempDir tmp;
  auto missing = prepare_workspace(tmp / "nope", tmp / "t", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "项目目录不可访问：" + (tmp / "nope").string());

  write_file(tmp / "project/a.txt", "a");
  write_file(tmp / "t2/base", "a file where the baseline folder goes");
  auto blocked = prepare_workspace(tmp / "project", tmp / "t2", true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "创建基线快照失败");

  // A working copy already there is never added to.
  write_file(tmp / "t3/workspace/mine.txt", "mine");
  auto blocked_ws = prepare_workspace(tmp / "project", tmp / "t3", true);
  ASSERT_FALSE(blocked_ws);
  EXPECT_EQ(blocked_ws.error().chain(),
            (std::vector<std::string>{"创建隔离工作区失败", "Directory not empty"}));
  EXPECT_FALSE(exists_no_follow(tmp / "t3/workspace/a.txt"));
  EXPECT_EQ(read_file(tmp / "t3/workspace/mine.txt"), "mine");
}

// A project folder swapped for a link since it was added is copied from
// nowhere: the link could lead to any folder of the user's.
TEST(PrepareWorkspace, RefusesAProjectPathSwappedForALink) {
  TempDir tmp;
  write_file(tmp / "elsewhere/id_rsa", "secret");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / "project");
  for (const bool isolated : {true, false}) {
    auto prepared = prepare_workspace(tmp / "project", tmp / "t", isolated);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(error_text(prepared.error()),
              "项目路径已指向别处（路径上出现了符号链接）：" + (tmp / "project").string());
    EXPECT_FALSE(exists_no_follow(tmp / "t/base.preparing"));
  }
}

// A preparation killed midway left its copies under their temporary names:
// the next one starts each copy afresh from the project as it is now, so a
// file the project lost since is in neither.
TEST(PrepareWorkspace, StartsTheCopiesOfAKilledPreparationAfresh) {
  TempDir tmp;
  write_file(tmp / "project/a.txt", "a2");
  write_file(tmp / "t/base.preparing/a.txt", "a1");
  write_file(tmp / "t/base.preparing/gone.txt", "deleted from the project since");
  write_file(tmp / "t/workspace.preparing/gone.txt", "deleted from the project since");
  ASSERT_TRUE(set_aside_unprepared_task_dir(tmp / "t"));
  auto workspace = prepare_workspace(tmp / "project", tmp / "t", true);
  ASSERT_TRUE(workspace) << error_text(workspace.error());
  for (const char* copy : {"t/base", "t/workspace"}) {
    EXPECT_EQ(read_file(tmp / copy / "a.txt"), "a2") << copy;
    EXPECT_FALSE(exists_no_follow(tmp / copy / "gone.txt")) << copy;
  }
  EXPECT_FALSE(exists_no_follow(tmp / "t/base.preparing"));
  EXPECT_FALSE(exists_no_follow(tmp / "t/workspace.preparing"));
}

// Finished copies whose path never reached the store (a kill right after the
// copies, or a database older than the folder) may hold a task's work: the
// folder is renamed aside whole, to the first free "<id>.kept-<n>".
TEST(PrepareWorkspace, SetsAsideAFolderWithFinishedCopies) {
  TempDir tmp;
  write_file(tmp / "tasks/task_a.kept-1/x.txt", "an earlier one");
  write_file(tmp / "tasks/task_a/base/a.txt", "a");
  write_file(tmp / "tasks/task_a/workspace/work.txt", "work");
  write_file(tmp / "tasks/task_a/workspace.preparing/a.txt", "a");
  auto kept = set_aside_unprepared_task_dir(tmp / "tasks/task_a");
  ASSERT_TRUE(kept) << error_text(kept.error());
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ(**kept, tmp / "tasks/task_a.kept-2");
  EXPECT_FALSE(exists_no_follow(tmp / "tasks/task_a"));
  EXPECT_EQ(read_file(tmp / "tasks/task_a.kept-2/workspace/work.txt"), "work");
  EXPECT_EQ(read_file(tmp / "tasks/task_a.kept-1/x.txt"), "an earlier one");

  write_file(tmp / "tasks/task_b/base.preparing/a.txt", "a");
  auto none = set_aside_unprepared_task_dir(tmp / "tasks/task_b");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto missing = set_aside_unprepared_task_dir(tmp / "tasks/task_c");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST(RemoveTaskDir, MissingFolderIsSuccess) {
  TempDir tmp;
  EXPECT_TRUE(remove_task_dir(tmp / "tasks/task_x"));
}

TEST(RemoveTaskDir, AFailedRenameRemovesNothing) {
  TempDir tmp;
  // A name too long to take the ".removing" suffix makes the rename fail.
  const std::string id(250, 'a');
  write_file(tmp / "tasks" / id / "base/a.txt", "a");
  auto removed = remove_task_dir(tmp / "tasks" / id);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "删除任务目录失败");
  EXPECT_EQ(read_file(tmp / "tasks" / id / "base/a.txt"), "a");
}

// Every entry below `root` as a relative path, sorted.
std::vector<std::string> list_all(const std::filesystem::path& root) {
  std::vector<std::string> keys;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    keys.push_back(entry.path().lexically_relative(root).string());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Task ids of the program's own form.
const std::string kOld = "task_0123456789abcdef0123456789abcdef";
const std::string kNew = "task_11111111111111111111111111111111";
const std::string kOther = "task_22222222222222222222222222222222";

TEST(RemoveTaskDir, SweepsLeftoversOfEarlierRemovals) {
  TempDir tmp;
  // What an earlier removal renamed away but never deleted.
  write_file(tmp / "tasks" / kOld / "base/a.txt", "a");
  ASSERT_TRUE(retire_task_dir(tmp / "tasks" / kOld));
  write_file(tmp / "tasks" / kNew / "base/b.txt", "b");
  write_file(tmp / "tasks" / kOther / "base/c.txt", "c");
  ASSERT_TRUE(remove_task_dir(tmp / "tasks" / kNew));
  EXPECT_FALSE(exists_no_follow(tmp / "tasks" / (kOld + ".removing")));
  EXPECT_FALSE(exists_no_follow(tmp / "tasks" / kNew));
  EXPECT_FALSE(exists_no_follow(tmp / "tasks" / (kNew + ".removing")));
  EXPECT_TRUE(exists_no_follow(tmp / "tasks" / kOther / "base/c.txt"));
}

// A sweep deletes only what the program itself renamed away, under a name of
// its own task ids' form: any other folder, whatever it is called, stays.
struct SweptNameCase {
  const char* name;
  std::string folder;  // under tasks/
  bool marked;         // renamed away by retire_task_dir, which marks it
  bool swept;
};

class SweptNames : public ::testing::TestWithParam<SweptNameCase> {};

TEST_P(SweptNames, OnlyTheProgramsOwnLeftoversGo) {
  TempDir tmp;
  const SweptNameCase& c = GetParam();
  const auto tasks = tmp / "tasks";
  if (c.marked) {
    // Made the way the program makes it: the folder before its retirement.
    std::string former = c.folder.substr(0, c.folder.size() - std::string(".removing").size());
    write_file(tasks / former / "thesis.tex", "mine");
    auto retired = retire_task_dir(tasks / former);
    ASSERT_TRUE(retired && *retired);
    ASSERT_EQ(**retired, tasks / c.folder);
  } else {
    write_file(tasks / c.folder / "thesis.tex", "mine");
  }
  write_file(tasks / kNew / "base/b.txt", "b");
  ASSERT_TRUE(remove_task_dir(tasks / kNew));
  if (c.swept) {
    EXPECT_FALSE(exists_no_follow(tasks / c.folder));
  } else {
    EXPECT_EQ(read_file(tasks / c.folder / "thesis.tex"), "mine");
  }
  EXPECT_EQ(unowned_task_entries(tmp.path(), {}),
            c.swept ? std::vector<std::string>{} : std::vector<std::string>{c.folder});
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, SweptNames,
    ::testing::Values(
        SweptNameCase{"retired_task_folder", kOld + ".removing", true, true},
        SweptNameCase{"retired_kept_copy", kOld + ".kept-2.removing", true, true},
        SweptNameCase{"users_folder", "My_Backup.removing", false, false},
        SweptNameCase{"users_folder_of_the_id_form", kOld + ".removing", false, false},
        SweptNameCase{"retired_but_not_of_the_id_form", "My_Backup.removing", true, false},
        SweptNameCase{"upper_case_id", "task_0123456789ABCDEF0123456789ABCDEF.removing", true,
                      false},
        SweptNameCase{"short_id", "task_old.removing", true, false},
        SweptNameCase{"kept_without_number", kOld + ".kept-.removing", false, false}),
    [](const ::testing::TestParamInfo<SweptNameCase>& info) {
      return std::string(info.param.name);
    });

// A folder the user put the mark into by hand, naming another folder, is not
// the program's leftover either.
TEST(RemoveTaskDir, AMarkNamingAnotherFolderIsNoLeftover) {
  TempDir tmp;
  const auto tasks = tmp / "tasks";
  write_file(tasks / kOther / "base/a.txt", "a");
  auto retired = retire_task_dir(tasks / kOther);
  ASSERT_TRUE(retired && *retired);
  std::filesystem::rename(**retired, tasks / (kOld + ".removing"));
  ASSERT_TRUE(remove_task_dir(tasks / kNew));
  EXPECT_EQ(read_file(tasks / (kOld + ".removing") / "base/a.txt"), "a");
}

// The folders of a task whose row is about to go: renamed away with its kept
// copies, out of every sweep until the commit; without one they take their
// names back.
TEST(RetiredTaskDirs, WithoutACommitEveryFolderTakesItsNameBack) {
  TempDir tmp;
  const auto tasks = tmp / "tasks";
  write_file(tasks / kOld / "base/a.txt", "a");
  write_file(tasks / (kOld + ".kept-1/workspace/w.txt"), "w1");
  write_file(tasks / (kOld + ".kept-12/workspace/w.txt"), "w12");
  write_file(tasks / (kOld + ".kept-x/mine.txt"), "mine");
  write_file(tasks / kOther / "base/o.txt", "o");
  const auto before = list_all(tasks);
  {
    RetiredTaskDirs retired;
    ASSERT_TRUE(retired.retire(tasks / kOld));
    EXPECT_FALSE(exists_no_follow(tasks / kOld));
    EXPECT_FALSE(exists_no_follow(tasks / (kOld + ".kept-1")));
    EXPECT_FALSE(exists_no_follow(tasks / (kOld + ".kept-12")));
    EXPECT_TRUE(exists_no_follow(tasks / (kOld + ".kept-x/mine.txt")));
    // A sweep meanwhile leaves them.
    ASSERT_TRUE(remove_task_dir(tasks / kOther));
    EXPECT_TRUE(exists_no_follow(tasks / (kOld + ".removing/base/a.txt")));
    EXPECT_TRUE(exists_no_follow(tasks / (kOld + ".kept-1.removing/workspace/w.txt")));
  }
  auto after = list_all(tasks);
  auto expected = before;
  std::erase_if(expected, [](const std::string& key) { return key.starts_with(kOther); });
  EXPECT_EQ(after, expected);
}

TEST(RetiredTaskDirs, TheCommitDeletesTheTaskFolderAndItsKeptCopies) {
  TempDir tmp;
  const auto tasks = tmp / "tasks";
  write_file(tasks / kOld / "base/a.txt", "a");
  write_file(tasks / (kOld + ".kept-1/workspace/w.txt"), "w1");
  write_file(tasks / (kOld + ".kept-x/mine.txt"), "mine");
  write_file(tasks / (kOld + "_2.kept-1/theirs.txt"), "theirs");
  {
    RetiredTaskDirs retired;
    ASSERT_TRUE(retired.retire(tasks / kOld));
    retired.commit();
  }
  wait_for_background_removals();
  EXPECT_EQ(list_all(tasks),
            (std::vector<std::string>{kOld + ".kept-x", kOld + ".kept-x/mine.txt",
                                      kOld + "_2.kept-1", kOld + "_2.kept-1/theirs.txt"}));
}

// At start-up, what a removal killed before its rows went renamed away goes
// back to the tasks still open; that of a task applied, discarded or deleted
// is left to the sweep.
TEST(RestoreOpenTaskLeftovers, GivesTheOpenTasksTheirFoldersBack) {
  TempDir tmp;
  const auto tasks = tmp / "tasks";
  // Left as a kill leaves them: renamed and marked, never deleted.
  for (const std::string& id : {kOld, kNew, kOther}) {
    write_file(tasks / id / "base/a.txt", id);
    write_file(tasks / (id + ".kept-1/x.txt"), id);
    ASSERT_TRUE(retire_task_dir(tasks / id));
    ASSERT_TRUE(retire_task_dir(tasks / (id + ".kept-1")));
  }
  // The name of kOther's folder is taken meanwhile.
  write_file(tasks / kOther / "new.txt", "new");

  const RestoredLeftovers restored = restore_open_task_leftovers(tasks, {kOld, kOther});
  EXPECT_EQ(restored.restored,
            (std::vector<std::filesystem::path>{tasks / (kOld + ".kept-1"), tasks / kOld,
                                                tasks / (kOther + ".kept-1")}));
  EXPECT_EQ(restored.kept, (std::vector<std::filesystem::path>{tasks / (kOther + ".removing")}));
  EXPECT_EQ(read_file(tasks / kOld / "base/a.txt"), kOld);
  EXPECT_FALSE(exists_no_follow(tasks / kOld / ".korvale-removal"));

  sweep_leftovers_in_background(tasks);
  wait_for_background_removals();
  EXPECT_FALSE(exists_no_follow(tasks / (kNew + ".removing")));
  EXPECT_FALSE(exists_no_follow(tasks / (kNew + ".kept-1.removing")));
  EXPECT_EQ(read_file(tasks / (kOther + ".removing/base/a.txt")), kOther);
  EXPECT_EQ(read_file(tasks / (kOther + ".kept-1/x.txt")), kOther);
}

TEST(RemoveTaskDir, RefusesAFolderItCannotInspect) {
  TempDir tmp;
  write_file(tmp / "tasks", "a file where the tasks folder should be");
  // ENOTDIR: the task folder cannot exist, so there is nothing to remove.
  EXPECT_TRUE(remove_task_dir(tmp / "tasks/task_1"));
  // A name the OS refuses to look up is an error, not "already gone".
  auto too_long = remove_task_dir(tmp / std::string(300, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "删除任务目录失败");
}

TEST(RemoveTaskDirs, StopsAtTheFirstFailure) {
  TempDir tmp;
  const std::string long_id(250, 'b');
  for (const std::string& id : {std::string("task_1"), long_id, std::string("task_3")}) {
    write_file(tmp / "tasks" / id / "base/f", "f");
  }
  auto removed = remove_task_dirs(tmp.path(), {"task_1", long_id, "task_3"});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "删除任务目录失败");
  EXPECT_FALSE(exists_no_follow(tmp / "tasks/task_1"));
  EXPECT_TRUE(exists_no_follow(tmp / "tasks" / long_id));
  EXPECT_TRUE(exists_no_follow(tmp / "tasks/task_3"));

  auto invalid = remove_task_dirs(tmp.path(), {"bad-id"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "无效的任务 ID");
}

}  // namespace
}  // namespace korvale
