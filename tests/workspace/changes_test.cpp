/*
 * Tests the workspace change listing: how compute_changes pairs an old and a new tree into sorted
 * per-file changes, how diff_workspace adds conflicts found against a project folder, and how
 * task_diff_to_json writes the result. Each test builds its trees under a TempDir with write_file
 * and compares exact values, so paths, statuses, counts and the serialized bytes are all pinned
 * down.
 */
#include "workspace/changes.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/fifo_guard.h"
#include "workspace/temp_tree.h"

namespace korvale {
namespace {

using testing::TempDir;
using testing::write_file;

// The diff's reply value as the hosts write replies: compact, with bytes that
// are not UTF-8 replaced.
std::string written(const TaskDiff& diff) {
  // An indent of -1 gives compact output. ensure_ascii false keeps UTF-8 as raw bytes. The replace
  // handler turns each invalid byte into U+FFFD (EF BF BD), as TaskDiffToJson checks.
  return task_diff_to_json(diff).dump(-1, ' ', false,
                                      nlohmann::ordered_json::error_handler_t::replace);
}

TEST(ComputeChanges, IdenticalTreesGiveNothing) {
  TempDir tmp;
  write_file(tmp / "a/x.txt", "same");
  write_file(tmp / "b/x.txt", "same");
  // The project folder p is never created; with equal trees nothing differs, so there are no files
  // and no conflicts.
  auto diff = diff_workspace(tmp / "a", tmp / "b", tmp / "p", true);
  ASSERT_TRUE(diff);
  EXPECT_EQ(written(*diff), R"({"files":[],"conflicts":[]})");
}

TEST(ComputeChanges, ListsAddedModifiedAndDeletedInByteOrder) {
  TempDir tmp;
  write_file(tmp / "old/Readme.md", "r\n");
  write_file(tmp / "old/mod.txt", "one\ntwo\n");
  write_file(tmp / "old/same.txt", "s");
  write_file(tmp / "new/readme.md", "r\n");
  write_file(tmp / "new/mod.txt", "one\n2\n");
  write_file(tmp / "new/same.txt", "s");
  write_file(tmp / "new/empty.txt", "");
  // The file below node_modules is left out: the count of four below does not include it.
  write_file(tmp / "new/node_modules/x.js", "ignored");

  auto changes = compute_changes(tmp / "old", tmp / "new");
  ASSERT_TRUE(changes);
  // In byte order 'R' (0x52) sorts before every lowercase letter, so Readme.md comes first.
  // readme.md is a separate path, compared case-sensitively, and comes last.
  ASSERT_EQ(changes->size(), 4u);
  EXPECT_EQ((*changes)[0].path, "Readme.md");
  EXPECT_EQ((*changes)[0].status, "deleted");
  // A one-line range drops its count: "-1" rather than "-1,1"; the new side is empty, so it is
  // "+0,0".
  EXPECT_EQ((*changes)[0].diff, "--- a/Readme.md\n+++ b/Readme.md\n@@ -1 +0,0 @@\n-r\n");
  EXPECT_EQ((*changes)[1].path, "empty.txt");
  EXPECT_EQ((*changes)[1].status, "added");
  EXPECT_FALSE((*changes)[1].binary);
  // An empty added file is text with no lines, so its diff is empty rather than a header alone.
  EXPECT_EQ((*changes)[1].diff, "");
  EXPECT_EQ((*changes)[2].path, "mod.txt");
  EXPECT_EQ((*changes)[2].status, "modified");
  EXPECT_EQ((*changes)[2].additions, 1u);
  EXPECT_EQ((*changes)[2].deletions, 1u);
  EXPECT_EQ((*changes)[3].path, "readme.md");
  EXPECT_EQ((*changes)[3].status, "added");
}

struct BinaryCase {
  std::string name;
  std::string content;
  bool binary;
};

class BinaryRuleTest : public ::testing::TestWithParam<BinaryCase> {};

// The file exists only in the new tree, so it is always "added". Binary files must have empty diff
// text and zero line counts.
TEST_P(BinaryRuleTest, DecidesWhetherAFileGetsDiffText) {
  TempDir tmp;
  write_file(tmp / "new/f", GetParam().content);
  std::filesystem::create_directories(tmp / "old");
  auto changes = compute_changes(tmp / "old", tmp / "new");
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 1u);
  const FileChange& change = changes->front();
  EXPECT_EQ(change.binary, GetParam().binary);
  EXPECT_EQ(change.diff.empty(), GetParam().binary);
  if (change.binary) {
    EXPECT_EQ(change.additions + change.deletions, 0u);
  }
}

// Exactly `size` bytes of 'a' with '\n' at indexes 99, 199, and so on. For example, 1'048'576
// gives valid text of 100-byte lines plus a 76-byte tail.
std::string text_of(std::size_t size) {
  std::string s(size, 'a');
  for (std::size_t i = 99; i < size; i += 100) s[i] = '\n';
  return s;
}

// 1 MiB exactly is still text, and one byte more is binary. A NUL among the first bytes makes a
// file binary, but one at index 8000 does not. A lone 0xE9 is invalid UTF-8; multibyte Chinese is
// valid. The explicit length 5 keeps the NUL, which the literal alone would end at.
INSTANTIATE_TEST_SUITE_P(
    Files, BinaryRuleTest,
    ::testing::Values(BinaryCase{"exactly_the_limit", text_of(1'048'576), false},
                      BinaryCase{"one_byte_over", text_of(1'048'577), true},
                      BinaryCase{"nul_early", std::string("ab\0cd", 5), true},
                      BinaryCase{"nul_after_8000", text_of(8'000) + std::string(1, '\0'), false},
                      BinaryCase{"invalid_utf8", "caf\xe9\n", true},
                      BinaryCase{"chinese", "中文\n", false}),
    [](const auto& info) { return info.param.name; });

TEST(FilesEqual, ComparesSizeThenBytes) {
  TempDir tmp;
  write_file(tmp / "a", "abc");
  write_file(tmp / "b", "abd");
  write_file(tmp / "c", "abc");
  // Same size, last byte differs; a missing file is never equal to an existing one.
  EXPECT_FALSE(files_equal(tmp / "a", tmp / "b"));
  EXPECT_TRUE(files_equal(tmp / "a", tmp / "c"));
  EXPECT_FALSE(files_equal(tmp / "a", tmp / "missing"));
}

TEST(FilesEqual, AFifoEqualsNoFileAndIsNeverWaitedOn) {
  TempDir tmp;
  write_file(tmp / "empty", "");
  const std::filesystem::path fifo = tmp / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading can block until a writer appears, so both calls run under
  // run_past_fifo. A FIFO equals no file, not even an empty one, and yields no diff text.
  EXPECT_FALSE(testing::run_past_fifo(fifo, [&] { return files_equal(fifo, tmp / "empty"); }));
  EXPECT_FALSE(testing::run_past_fifo(fifo, [&] { return read_diff_text(fifo); }));
}

TEST(Conflicts, OnlyInIsolatedModeAndOnlyWhereTheProjectMoved) {
  TempDir tmp;
  for (const char* root : {"base", "ws", "project"}) {
    write_file(tmp / root / "edited.txt", "v1\n");
    write_file(tmp / root / "quiet.txt", "v1\n");
    write_file(tmp / root / "gone.txt", "v1\n");
  }
  write_file(tmp / "ws/edited.txt", "task\n");
  write_file(tmp / "project/edited.txt", "user\n");
  write_file(tmp / "ws/quiet.txt", "task\n");
  std::filesystem::remove(tmp / "ws/gone.txt");
  std::filesystem::remove(tmp / "project/gone.txt");
  write_file(tmp / "ws/new.txt", "n\n");
  write_file(tmp / "project/new.txt", "n\n");

  // edited.txt changed on both sides, and gone.txt and new.txt match in ws and project yet differ
  // from base. All three conflict because the project moved there too. quiet.txt changed only in
  // ws, so it does not conflict.
  auto isolated = diff_workspace(tmp / "base", tmp / "ws", tmp / "project", true);
  ASSERT_TRUE(isolated);
  EXPECT_EQ(isolated->conflicts, (std::vector<std::string>{"edited.txt", "gone.txt", "new.txt"}));
  auto direct = diff_workspace(tmp / "base", tmp / "ws", tmp / "project", false);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->conflicts.empty());
  // In direct mode the same four task changes are listed (edited, quiet, gone, new) with no
  // conflicts.
  EXPECT_EQ(direct->files.size(), 4u);
}

// The task replaced the folder docs by a file; the project's docs as the
// user left it decides, as it decides for the apply.
struct ReplacedFolderCase {
  const char* name;
  std::vector<std::string> project_files;  // below project/docs; none: no docs at all
  // Expected conflict paths, in order.
  std::vector<std::string> conflicts;
};

class ReplacedFolderConflictTest : public ::testing::TestWithParam<ReplacedFolderCase> {};

TEST_P(ReplacedFolderConflictTest, FollowsWhatTheApplyWouldFind) {
  TempDir tmp;
  write_file(tmp / "base/docs/x.md", "x");
  write_file(tmp / "base/docs/y.md", "y");
  write_file(tmp / "ws/docs", "file");
  for (const std::string& name : GetParam().project_files) {
    write_file(tmp / "project/docs" / name, name.substr(0, 1));  // x.md, y.md as in the base
  }
  // Makes sure project exists even when no docs files are written, for the "removed_by_the_user"
  // case.
  std::filesystem::create_directories(tmp / "project");
  auto diff = diff_workspace(tmp / "base", tmp / "ws", tmp / "project", true);
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->conflicts, GetParam().conflicts);
}

// If the project's docs still matches the base, nothing conflicts. An extra user file makes the
// folder docs itself conflict. If the user deleted docs, each base file below it conflicts on its
// own.
INSTANTIATE_TEST_SUITE_P(
    States, ReplacedFolderConflictTest,
    ::testing::Values(ReplacedFolderCase{"unchanged", {"x.md", "y.md"}, {}},
                      ReplacedFolderCase{
                          "with_a_users_file", {"x.md", "y.md", "mine.md"}, {"docs"}},
                      ReplacedFolderCase{"removed_by_the_user", {}, {"docs/x.md", "docs/y.md"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TaskDiffToJson, WritesKeysInFieldOrderCompactly) {
  TaskDiff diff;
  // Fields in order: path, status, binary, diff, additions, deletions. The keys must come out in
  // this order rather than sorted. \xff is invalid UTF-8 and is written as EF BF BD.
  diff.files.push_back(FileChange{"a\xff.txt", "modified", false, "d\n", 2, 1});
  diff.conflicts.push_back("a\xff.txt");
  EXPECT_EQ(
      written(diff),
      "{\"files\":[{\"path\":\"a\xef\xbf\xbd.txt\",\"status\":\"modified\",\"binary\":false,"
      "\"diff\":\"d\\n\",\"additions\":2,\"deletions\":1}],\"conflicts\":[\"a\xef\xbf\xbd.txt\"]}");
}

}  // namespace
}  // namespace korvale
