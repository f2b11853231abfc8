/*
 * Tests the lookups that open names beneath a root folder descriptor obtained from open_root_dir.
 * A parameterised fixture runs open_beneath and open_beneath_stepwise through one table: links are
 * refused with ELOOP, and '..' or absolute keys with EXDEV. The two following variants are
 * compared case by case. One follows links that stay inside the root; the stepwise one refuses
 * every link. Further tests cover keys holding a NUL byte, folder creation through
 * open_dir_beneath and its link-replacing form, and split_key.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "workspace/temp_tree.h"

namespace korvale {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Opener = FdResult (*)(int, std::string_view, int, mode_t);

// tmp holds the root and outside is a separate folder, so any escape shows up as a file outside
// the root. The links out and a/link.txt point there by absolute path.
class OpenBeneath : public ::testing::TestWithParam<Opener> {
 protected:
  void SetUp() override {
    write_file(tmp / "root/a/b.txt", "inside");
    write_file(outside / "secret.txt", "secret");
    std::filesystem::create_directory_symlink(outside.path(), tmp / "root/out");
    std::filesystem::create_symlink(outside / "secret.txt", tmp / "root/a/link.txt");
    auto opened = open_root_dir(tmp / "root");
    ASSERT_TRUE(opened.has_value());
    root = std::move(*opened);
  }
  TempDir tmp, outside;
  UniqueFd root;
};

TEST_P(OpenBeneath, FollowsNoLinkAndNeverLeavesTheRoot) {
  struct Case {
    const char* key;
    int expected_errno;  // 0: opens
  };
  // './a//b.txt' shows '.' and repeated separators are accepted. A link met in the middle (out) or
  // as the last name (a/link.txt) gives ELOOP. 'a/../a/b.txt' gives EXDEV although it would end
  // inside the root.
  const Case cases[] = {
      {"a/b.txt", 0},          {"./a//b.txt", 0},
      {"a/missing", ENOENT},   {"out/secret.txt", ELOOP},
      {"a/link.txt", ELOOP},   {"../root/a/b.txt", EXDEV},
      {"a/../a/b.txt", EXDEV}, {"/etc/passwd", EXDEV},
  };
  for (const Case& c : cases) {
    // The parameter is the lookup under test; mode 0 is passed because no O_CREAT is given.
    auto opened = GetParam()(root.get(), c.key, O_RDONLY, 0);
    if (c.expected_errno == 0) {
      EXPECT_TRUE(opened.has_value()) << c.key;
    } else {
      // ASSERT, so error() is never read from a result that holds a descriptor.
      ASSERT_FALSE(opened.has_value()) << c.key;
      EXPECT_EQ(opened.error(), c.expected_errno) << c.key;
    }
  }
}

TEST_P(OpenBeneath, CreatesTheLastNameButNotThroughALink) {
  auto created = GetParam()(root.get(), "a/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(created.has_value());
  // Writing through the returned descriptor lands in root/a/new.txt, so the file was created
  // beneath the root.
  ASSERT_EQ(::write(created->get(), "x", 1), 1);
  EXPECT_EQ(read_file(tmp / "root/a/new.txt"), "x");

  // Even without O_EXCL, the link out on the way stops the call before outside/planted.txt can
  // exist.
  auto through_link = GetParam()(root.get(), "out/planted.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error(), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(outside / "planted.txt"));
}

INSTANTIATE_TEST_SUITE_P(BothLookups, OpenBeneath,
                         ::testing::Values(&open_beneath, &open_beneath_stepwise));

// A C string would end at the NUL: "a\0/b.txt" would open "a".
TEST(OpenBeneathNul, EveryLookupRefusesAKeyWithANulByte) {
  using namespace std::string_literals;
  TempDir tmp;
  write_file(tmp / "root/a/b.txt", "inside");
  auto root = open_root_dir(tmp / "root");
  ASSERT_TRUE(root.has_value());
  // All four openers, and open_dir_beneath and open_root_dir below, must give EINVAL. The s suffix
  // keeps the NUL and the full length inside each std::string.
  for (Opener opener : {&open_beneath, &open_beneath_stepwise, &open_beneath_following,
                        &open_beneath_following_stepwise}) {
    for (const std::string& key : {"a\0/b.txt"s, "a/b.txt\0.x"s, "\0"s}) {
      auto opened = opener(root->get(), key, O_RDONLY, 0);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), EINVAL);
    }
  }
  auto dir = open_dir_beneath(root->get(), "a\0/x"s, true);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), EINVAL);
  // Creation was asked for, yet nothing appears under a.
  EXPECT_FALSE(std::filesystem::exists(tmp / "root/a/x"));
  auto root_with_nul = open_root_dir(std::filesystem::path((tmp / "root").native() + "\0x"s));
  ASSERT_FALSE(root_with_nul.has_value());
  EXPECT_EQ(root_with_nul.error(), EINVAL);
}

// Links inside the root, one leading back up, and one leading out of it.
class OpenBeneathFollowing : public ::testing::Test {
 protected:
  // NOTES.md and docs/current are relative links that resolve inside the root. docs/up.md climbs
  // with '..' but lands on root/AGENTS.md. out and leak.txt are absolute links to the separate
  // folder.
  void SetUp() override {
    write_file(tmp / "root/AGENTS.md", "agents");
    std::filesystem::create_symlink("AGENTS.md", tmp / "root/NOTES.md");
    write_file(tmp / "root/docs/v2/guide.md", "guide");
    std::filesystem::create_directory_symlink("v2", tmp / "root/docs/current");
    std::filesystem::create_symlink("../AGENTS.md", tmp / "root/docs/up.md");
    write_file(outside / "secret.txt", "secret");
    std::filesystem::create_directory_symlink(outside.path(), tmp / "root/out");
    std::filesystem::create_symlink(outside / "secret.txt", tmp / "root/leak.txt");
    auto opened = open_root_dir(tmp / "root");
    ASSERT_TRUE(opened.has_value());
    root = std::move(*opened);
  }
  TempDir tmp, outside;
  UniqueFd root;
};

TEST_F(OpenBeneathFollowing, FollowsLinksThatStayInsideAndNoOther) {
  struct Case {
    const char* key;
    int with_openat2;  // errno, 0 when it opens
    int stepwise;
  };
  // The first errno column is for open_beneath_following, the second for the stepwise one. The
  // first opens every link that ends inside the root and gives EXDEV for links leading out;
  // 'docs/current/x' gets ENOENT because the link is followed and then the name is missing. The
  // stepwise one refuses any link with EXDEV, so only AGENTS.md opens and 'docs/current/x' fails
  // on the link before reaching the missing name.
  const Case cases[] = {
      {"NOTES.md", 0, EXDEV},
      {"docs/current/guide.md", 0, EXDEV},
      {"docs/up.md", 0, EXDEV},
      {"AGENTS.md", 0, 0},
      {"leak.txt", EXDEV, EXDEV},
      {"out/secret.txt", EXDEV, EXDEV},
      {"docs/current/x", ENOENT, EXDEV},
      {"../root/AGENTS.md", EXDEV, EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto followed = open_beneath_following(root.get(), c.key, O_RDONLY);
    if (c.with_openat2 == 0) {
      EXPECT_TRUE(followed.has_value());
    } else {
      ASSERT_FALSE(followed.has_value());
      EXPECT_EQ(followed.error(), c.with_openat2);
    }
    auto stepped = open_beneath_following_stepwise(root.get(), c.key, O_RDONLY);
    if (c.stepwise == 0) {
      EXPECT_TRUE(stepped.has_value());
    } else {
      ASSERT_FALSE(stepped.has_value());
      EXPECT_EQ(stepped.error(), c.stepwise);
    }
  }
}

TEST(OpenDirBeneath, CreatesMissingFoldersAndStopsAtALink) {
  TempDir tmp, outside;
  std::filesystem::create_directories(tmp / "root");
  std::filesystem::create_directory_symlink(outside.path(), tmp / "root/out");
  auto root = open_root_dir(tmp / "root");
  ASSERT_TRUE(root.has_value());

  // With create true, every missing level of x/y/z is made. With create false, the first missing
  // name gives ENOENT.
  auto made = open_dir_beneath(root->get(), "x/y/z", true);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "root/x/y/z"));

  auto missing = open_dir_beneath(root->get(), "p/q", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);

  // A link on the way stops creation with ELOOP, so no folder is made in the linked-to place.
  auto linked = open_dir_beneath(root->get(), "out/new", true);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(outside / "new"));
}

TEST(OpenDirBeneathReplacingLinks, ALinkOnTheWayIsMissingOrReplacedNeverFollowed) {
  TempDir tmp, outside;
  write_file(outside / "keep.txt", "outside");
  std::filesystem::create_directories(tmp / "root");
  std::filesystem::create_directory_symlink(outside.path(), tmp / "root/lib");
  auto root = open_root_dir(tmp / "root");
  ASSERT_TRUE(root.has_value());

  // Without creation, a link on the way is reported as missing, both as the last name and in the
  // middle, and is left in place.
  for (const char* key : {"lib", "lib/sub"}) {
    auto missing = open_dir_beneath_replacing_links(root->get(), key, false);
    ASSERT_FALSE(missing.has_value()) << key;
    EXPECT_EQ(missing.error(), ENOENT) << key;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "root/lib"));

  // With creation, the link is replaced by a real folder inside the root. The link is gone and sub
  // exists below the root, while the linked-to folder neither loses keep.txt nor gains sub.
  auto made = open_dir_beneath_replacing_links(root->get(), "lib/sub", true);
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "root/lib"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "root/lib/sub"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "outside");
  EXPECT_FALSE(std::filesystem::exists(outside / "sub"));
}

TEST(SplitKey, SeparatesTheFolderFromTheLastName) {
  // parent is everything before the last '/' and leaf is the rest; a key without '/' has an empty
  // parent and is its own leaf.
  EXPECT_EQ(split_key("a/b/c").parent, "a/b");
  EXPECT_EQ(split_key("a/b/c").leaf, "c");
  EXPECT_EQ(split_key("c").parent, "");
  EXPECT_EQ(split_key("c").leaf, "c");
}

}  // namespace
}  // namespace korvale
