#include "platform/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workspace/temp_tree.h"

namespace korvale {
namespace {

using testing::exists_no_follow;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> walk_relatives(const std::filesystem::path& root,
                                        WalkOptions options = {}) {
  std::vector<std::string> seen;
  auto walked = walk_tree(
      root, options, [](const WalkEntry&) { return true; },
      [&seen](const WalkEntry& entry) {
        seen.push_back(entry.relative + (entry.type == EntryType::kSymlink     ? "@"
                                         : entry.type == EntryType::kDirectory ? "/"
                                                                               : ""));
      });
  EXPECT_TRUE(walked.has_value()) << (walked ? "" : walked.error().message());
  return seen;
}

TEST(WalkTree, ReportsLinksBelowTheRootWithoutEnteringThem) {
  TempDir outside, tmp;
  write_file(outside / "secret.txt", "s");
  write_file(tmp / "root/a.txt", "a");
  std::filesystem::create_directory_symlink(outside.path(), tmp / "root/link");
  std::filesystem::create_symlink(outside / "secret.txt", tmp / "root/file-link");

  auto seen = walk_relatives(tmp / "root");
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"/", "a.txt", "file-link@", "link@"}));
}

TEST(WalkTree, NeverEntersAFolderSwappedForALinkWhileWalking) {
  TempDir outside, tmp;
  write_file(outside / "secret.txt", "s");
  write_file(tmp / "root/sub/a.txt", "a");
  std::vector<std::string> seen;
  auto walked = walk_tree(
      tmp / "root", {}, [](const WalkEntry&) { return true; },
      [&](const WalkEntry& entry) {
        seen.push_back(entry.relative);
        if (entry.relative == "sub") {
          // The folder is replaced after it was read as a folder, before it is entered.
          std::filesystem::remove_all(tmp / "root/sub");
          std::filesystem::create_directory_symlink(outside.path(), tmp / "root/sub");
        }
      });
  EXPECT_FALSE(walked);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "sub/secret.txt"), 0);
}

TEST(WalkTree, FollowsARootThatIsALink) {
  TempDir tmp;
  write_file(tmp / "real/sub/a.txt", "a");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "via");
  auto seen = walk_relatives(tmp / "via");
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"/", "sub/", "sub/a.txt"}));
}

TEST(WalkTree, VisitsEachFolderBeforeItsContentsAndHonoursDepthAndFilter) {
  TempDir tmp;
  write_file(tmp / "d/e/f.txt", "f");
  write_file(tmp / "skip/x.txt", "x");
  std::vector<std::string> seen;
  auto walked = walk_tree(
      tmp.path(), WalkOptions{.max_depth = 2},
      [](const WalkEntry& entry) { return entry.name() != "skip"; },
      [&seen](const WalkEntry& entry) { seen.push_back(entry.relative); });
  ASSERT_TRUE(walked);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "d", "d/e"}));
}

TEST(WalkTree, MissingRootIsAnErrorNamingThePath) {
  TempDir tmp;
  auto walked = walk_tree(
      tmp / "missing", {}, [](const WalkEntry&) { return true; }, [](const WalkEntry&) {});
  ASSERT_FALSE(walked);
  EXPECT_NE(walked.error().message().find("missing"), std::string::npos);
  EXPECT_NE(walked.error().message().find("No such file"), std::string::npos);
}

TEST(CopyRegularFile, CopiesBytesAndModeAndReplacesTheTarget) {
  TempDir tmp;
  std::string big(3 << 20, 'x');
  big[12345] = '\0';
  write_file(tmp / "src.bin", big);
  ASSERT_EQ(chmod((tmp / "src.bin").c_str(), 0751), 0);
  write_file(tmp / "dst.bin", "older and different");

  ASSERT_TRUE(copy_regular_file(tmp / "src.bin", tmp / "dst.bin"));
  EXPECT_EQ(read_file(tmp / "dst.bin"), big);
  struct stat st {};
  ASSERT_EQ(stat((tmp / "dst.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST(CopyRegularFile, NeverWritesThroughALinkAtTheDestination) {
  TempDir tmp;
  write_file(tmp / "src.txt", "new");
  write_file(tmp / "victim.txt", "keep");
  std::filesystem::create_symlink(tmp / "victim.txt", tmp / "dst.txt");
  EXPECT_FALSE(copy_regular_file(tmp / "src.txt", tmp / "dst.txt"));
  EXPECT_EQ(read_file(tmp / "victim.txt"), "keep");
}

TEST(CopyRegularFile, FailsOnAFolderAtTheDestinationOrAsTheSource) {
  TempDir tmp;
  write_file(tmp / "src.txt", "x");
  std::filesystem::create_directory(tmp / "dir");
  EXPECT_FALSE(copy_regular_file(tmp / "src.txt", tmp / "dir"));
  EXPECT_FALSE(copy_regular_file(tmp / "dir", tmp / "out.txt"));
}

TEST(EntryType, TellsLinksFilesFoldersAndMissingApart) {
  TempDir tmp;
  write_file(tmp / "f", "x");
  std::filesystem::create_directory_symlink(tmp.path(), tmp / "l");
  EXPECT_EQ(entry_type(tmp / "f").value(), EntryType::kFile);
  EXPECT_EQ(entry_type(tmp / "l").value(), EntryType::kSymlink);
  EXPECT_EQ(entry_type_followed(tmp / "l").value(), EntryType::kDirectory);
  EXPECT_EQ(entry_type(tmp / "nope").value(), EntryType::kMissing);
  EXPECT_EQ(entry_type(tmp / "f/below").value(), EntryType::kMissing);
}

TEST(RemoveTree, RemovesLinksWithoutTouchingTheirTargets) {
  TempDir outside, tmp;
  write_file(outside / "keep.txt", "k");
  write_file(tmp / "t/a/b.txt", "b");
  std::filesystem::create_directory_symlink(outside.path(), tmp / "t/a/link");
  ASSERT_TRUE(remove_tree(tmp / "t"));
  EXPECT_FALSE(exists_no_follow(tmp / "t"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "k");
  EXPECT_TRUE(remove_tree(tmp / "t"));  // already gone
}

TEST(RemoveFile, NeverRemovesAFolder) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "empty");
  EXPECT_FALSE(remove_file(tmp / "empty"));
  EXPECT_TRUE(exists_no_follow(tmp / "empty"));
}

}  // namespace
}  // namespace korvale
