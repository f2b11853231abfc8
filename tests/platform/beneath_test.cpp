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
  const Case cases[] = {
      {"a/b.txt", 0},          {"./a//b.txt", 0},
      {"a/missing", ENOENT},   {"out/secret.txt", ELOOP},
      {"a/link.txt", ELOOP},   {"../root/a/b.txt", EXDEV},
      {"a/../a/b.txt", EXDEV}, {"/etc/passwd", EXDEV},
  };
  for (const Case& c : cases) {
    auto opened = GetParam()(root.get(), c.key, O_RDONLY, 0);
    if (c.expected_errno == 0) {
      EXPECT_TRUE(opened.has_value()) << c.key;
    } else {
      ASSERT_FALSE(opened.has_value()) << c.key;
      EXPECT_EQ(opened.error(), c.expected_errno) << c.key;
    }
  }
}

TEST_P(OpenBeneath, CreatesTheLastNameButNotThroughALink) {
  auto created = GetParam()(root.get(), "a/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(::write(created->get(), "x", 1), 1);
  EXPECT_EQ(read_file(tmp / "root/a/new.txt"), "x");

  auto through_link = GetParam()(root.get(), "out/planted.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error(), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(outside / "planted.txt"));
}

INSTANTIATE_TEST_SUITE_P(BothLookups, OpenBeneath,
                         ::testing::Values(&open_beneath, &open_beneath_stepwise));

TEST(OpenDirBeneath, CreatesMissingFoldersAndStopsAtALink) {
  TempDir tmp, outside;
  std::filesystem::create_directories(tmp / "root");
  std::filesystem::create_directory_symlink(outside.path(), tmp / "root/out");
  auto root = open_root_dir(tmp / "root");
  ASSERT_TRUE(root.has_value());

  auto made = open_dir_beneath(root->get(), "x/y/z", true);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "root/x/y/z"));

  auto missing = open_dir_beneath(root->get(), "p/q", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);

  auto linked = open_dir_beneath(root->get(), "out/new", true);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(outside / "new"));
}

TEST(SplitKey, SeparatesTheFolderFromTheLastName) {
  EXPECT_EQ(split_key("a/b/c").parent, "a/b");
  EXPECT_EQ(split_key("a/b/c").leaf, "c");
  EXPECT_EQ(split_key("c").parent, "");
  EXPECT_EQ(split_key("c").leaf, "c");
}

}  // namespace
}  // namespace korvale
