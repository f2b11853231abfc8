/*
 * Tests the path helpers that turn task ids, typed paths and stored change keys into locations
 * confined to a root. It also covers the lexical normalizer and the check that skips ignored
 * folders during tree walks. The parameterized suites feed a table of inputs through one helper
 * each and check either the exact resulting path or the exact refusal message; the plain tests
 * check single calls.
 */
#include "workspace/paths.h"

#include <gtest/gtest.h>

namespace korvale {
namespace {

struct IdCase {
  std::string id;
  bool valid;
};

class TaskDirTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(TaskDirTest, AcceptsOnlyAsciiWordCharacters) {
  // A valid id becomes root/tasks/<id>. The empty id, "..", and any id holding a character other
  // than an ASCII letter, digit or underscore must fail with the same invalid-id message.
  auto folder = task_dir("/data", GetParam().id);
  if (GetParam().valid) {
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->native(), "/data/tasks/" + GetParam().id);
  } else {
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "无效的任务 ID");
  }
}

// The last case holds a non-ASCII letter, so accepting every Unicode letter would let it through
// and fail the test.
INSTANTIATE_TEST_SUITE_P(Ids, TaskDirTest,
                         ::testing::Values(IdCase{"task_0123456789abcdef0123456789abcdef", true},
                                           IdCase{"ABC_xyz_09", true}, IdCase{"", false},
                                           IdCase{"a-b", false}, IdCase{"a.b", false},
                                           IdCase{"a b", false}, IdCase{"a/b", false},
                                           IdCase{"..", false}, IdCase{"tâche", false}));

struct ResolveCase {
  std::string text;
  std::string expected;  // empty: refused
};

class ResolveInRootTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveInRootTest, ConfinesLexically) {
  auto resolved = resolve_in_root("/work/root", GetParam().text);
  if (GetParam().expected.empty()) {
    // Streaming the accepted path shows what a case that should have been refused resolved to.
    ASSERT_FALSE(resolved) << resolved->native();
    // The message repeats the input as given, except for the padded " ../x " case, whose message
    // shows "../x": the text is trimmed before it is resolved.
    EXPECT_EQ(resolved.error().message(),
              "路径超出工作区范围：" +
                  std::string(GetParam().text == " ../x " ? "../x" : GetParam().text));
  } else {
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(resolved->native(), GetParam().expected);
  }
}

// Blank text, whether ASCII spaces or U+3000, resolves to the root itself. A backslash is an
// ordinary name character. An absolute path is accepted only under the root, and "/work/root2/x"
// is refused, so the test is on whole components, not a string prefix.
INSTANTIATE_TEST_SUITE_P(
    Texts, ResolveInRootTest,
    ::testing::Values(ResolveCase{"", "/work/root"}, ResolveCase{"   ", "/work/root"},
                      ResolveCase{"\u3000", "/work/root"}, ResolveCase{"./a/./b", "/work/root/a/b"},
                      ResolveCase{"a/../b", "/work/root/b"}, ResolveCase{"a/", "/work/root/a"},
                      ResolveCase{"node_modules/x/index.js", "/work/root/node_modules/x/index.js"},
                      ResolveCase{"a\\b", "/work/root/a\\b"},
                      ResolveCase{"/work/root/src/x", "/work/root/src/x"}, ResolveCase{"..", ""},
                      ResolveCase{" ../x ", ""}, ResolveCase{"a/../../root2", ""},
                      ResolveCase{"/etc/passwd", ""}, ResolveCase{"/work/root2/x", ""}));

TEST(ConfineKeyInRoot, TakesTheKeyExactlyWithoutTrimming) {
  // Unlike resolve_in_root, the key is taken exactly as stored, so the leading space stays part of
  // the name.
  auto target = confine_key_in_root("/p", " notes.txt");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->native(), "/p/ notes.txt");
  // Refused: the empty key, a key that normalizes to the root itself ("a/.."), and one that leaves
  // the root.
  EXPECT_FALSE(confine_key_in_root("/p", ""));
  EXPECT_FALSE(confine_key_in_root("/p", "a/.."));
  EXPECT_FALSE(confine_key_in_root("/p", "../p2/x"));
}

TEST(NormalizePath, DropsDotsAndNeverClimbsAboveTheRoot) {
  EXPECT_EQ(normalize_path("/a/./b/../c/").native(), "/a/c");
  // A ".." at the top of an absolute path is dropped, giving /x; a relative path keeps the leading
  // ".." it cannot cancel.
  EXPECT_EQ(normalize_path("/../x").native(), "/x");
  EXPECT_EQ(normalize_path("a/../../b").native(), "../b");
}

TEST(IsIgnoredDir, MatchesRealFoldersBelowTheRootByExactName) {
  auto entry = [](std::string path, std::size_t depth, EntryType type) {
    WalkEntry e;
    e.path = std::move(path);
    e.depth = depth;
    e.type = type;
    return e;
  };
  // Only real directories at depth 1 or more count. Depth 0 is the walk's own root, a symlink or
  // file with a listed name is never ignored, and "Build" shows that matching is case sensitive.
  EXPECT_TRUE(is_ignored_dir(entry("/r/src/build", 2, EntryType::kDirectory)));
  EXPECT_TRUE(is_ignored_dir(entry("/r/node_modules", 1, EntryType::kDirectory)));
  EXPECT_FALSE(is_ignored_dir(entry("/r/node_modules", 0, EntryType::kDirectory)));
  EXPECT_FALSE(is_ignored_dir(entry("/r/node_modules", 1, EntryType::kSymlink)));
  EXPECT_FALSE(is_ignored_dir(entry("/r/out", 1, EntryType::kFile)));
  EXPECT_FALSE(is_ignored_dir(entry("/r/Build", 1, EntryType::kDirectory)));
  for (auto name : kIgnoredDirNames) EXPECT_TRUE(is_ignored_name(name)) << name;
  // Adding or removing a listed name changes this count and fails the test.
  EXPECT_EQ(kIgnoredDirNames.size(), 14u);
}

}  // namespace
}  // namespace korvale
