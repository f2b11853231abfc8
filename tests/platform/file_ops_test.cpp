/*
 * Tests the file operations against links, races and unusual inputs. walk_tree is checked for
 * visit order, depth and filter limits, reporting links without entering them, and failing when a
 * folder turns into a link mid-walk. copy_regular_file, copy_file_data and the descriptor-relative
 * TreeFileCopier are checked for bytes, modes, holes, shrinking sources, FIFOs and links at the
 * destination; entry_type, remove_file and remove_tree for how they treat links and deep trees.
 * FolderSwapper runs a second thread that keeps swapping a folder for a link, to show remove_tree
 * deletes nothing outside.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/beneath.h"
#include "platform/unique_fd.h"

#include <gtest/gtest.h>

#include "support/fifo_guard.h"
#include "workspace/temp_tree.h"

namespace korvale {
namespace {

using testing::disk_usage;
using testing::exists_no_follow;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_sparse_file;

// Walks with a filter that accepts everything and records each entry's relative path, marked '@'
// for a link and '/' for a folder. A failed walk is flagged as a test failure, but the names seen
// so far are still returned.
std::vector<std::string> walk_relatives(const std::filesystem::path& root,
                                        WalkOptions options = {}) {
  std::vector<std::string> seen;
  auto walked = walk_tree(
      root, options, [](const WalkEntry&) { return true; },
      [&seen](const WalkEntry& entry) {
        // The root itself is reported with an empty relative path, so it shows up as '/'.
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
  // Both links are listed once, as links, and nothing beyond them such as link/secret.txt is
  // reported.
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
        // sub has been reported as a folder but not yet entered. Swapping it for a link to outside
        // now means that entering it would read outside.
        if (entry.relative == "sub") {
          // The folder is replaced after it was read as a folder, before it is entered.
          std::filesystem::remove_all(tmp / "root/sub");
          std::filesystem::create_directory_symlink(outside.path(), tmp / "root/sub");
        }
      });
  // The walk must fail instead of quietly descending, and secret.txt must never appear under sub.
  EXPECT_FALSE(walked);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "sub/secret.txt"), 0);
}

TEST(WalkTree, FollowsARootThatIsALink) {
  TempDir tmp;
  write_file(tmp / "real/sub/a.txt", "a");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "via");
  // A root given as a link is followed: the walk reports real's contents as if via were the
  // folder.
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
  // The exact order shows each folder before its contents. With max_depth 2, '' is depth 0, d is 1
  // and d/e is 2, so d/e/f.txt at depth 3 is left out; the filter refusing skip drops it and
  // everything beneath it.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "d", "d/e"}));
}

TEST(WalkTree, MissingRootIsAnErrorNamingThePath) {
  TempDir tmp;
  auto walked = walk_tree(
      tmp / "missing", {}, [](const WalkEntry&) { return true; }, [](const WalkEntry&) {});
  ASSERT_FALSE(walked);
  // The error message carries both the path and the system's text for ENOENT.
  EXPECT_NE(walked.error().message().find("missing"), std::string::npos);
  EXPECT_NE(walked.error().message().find("No such file"), std::string::npos);
}

TEST(CopyRegularFile, CopiesBytesAndModeAndReplacesTheTarget) {
  TempDir tmp;
  // 3 << 20 is 3 MiB. The NUL at byte 12345 catches any copy that treats the data as a C string.
  std::string big(3 << 20, 'x');
  big[12345] = '\0';
  write_file(tmp / "src.bin", big);
  ASSERT_EQ(chmod((tmp / "src.bin").c_str(), 0751), 0);
  write_file(tmp / "dst.bin", "older and different");

  ASSERT_TRUE(copy_regular_file(tmp / "src.bin", tmp / "dst.bin"));
  EXPECT_EQ(read_file(tmp / "dst.bin"), big);
  struct stat st {};
  ASSERT_EQ(stat((tmp / "dst.bin").c_str(), &st), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST(CopyRegularFile, NeverWritesThroughALinkAtTheDestination) {
  TempDir tmp;
  write_file(tmp / "src.txt", "new");
  write_file(tmp / "victim.txt", "keep");
  std::filesystem::create_symlink(tmp / "victim.txt", tmp / "dst.txt");
  // dst.txt is a link to victim.txt; the copy fails and the link's target keeps its content.
  EXPECT_FALSE(copy_regular_file(tmp / "src.txt", tmp / "dst.txt"));
  EXPECT_EQ(read_file(tmp / "victim.txt"), "keep");
}

TEST(CopyRegularFile, FailsOnAFolderAtTheDestinationOrAsTheSource) {
  TempDir tmp;
  write_file(tmp / "src.txt", "x");
  std::filesystem::create_directory(tmp / "dir");
  // A folder is refused at either end, as destination and as source.
  EXPECT_FALSE(copy_regular_file(tmp / "src.txt", tmp / "dir"));
  EXPECT_FALSE(copy_regular_file(tmp / "dir", tmp / "out.txt"));
}

struct SparseCase {
  std::string name;
  std::vector<off_t> data_offsets;  // 4 KiB blocks of data in a 16 MiB file
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const SparseCase& c, std::ostream* os) {
  *os << c.name;
}

class SparseCopy : public ::testing::TestWithParam<SparseCase> {};

// Both copy routines copy the bytes and leave the holes holes: a dense copy
// would take the whole 16 MiB on disk.
TEST_P(SparseCopy, KeepsTheBytesAndTheHoles) {
  constexpr off_t kSize = 16 << 20;
  // 16 << 20 is 16777216 bytes. A copy may use up to 64 << 10 = 65536 bytes more on disk than the
  // source.
  constexpr off_t kSlack = 64 << 10;
  TempDir tmp;
  std::filesystem::create_directories(tmp / "from");
  std::filesystem::create_directories(tmp / "to");
  write_sparse_file(tmp / "from/sparse.bin", kSize, GetParam().data_offsets);
  const off_t source_usage = disk_usage(tmp / "from/sparse.bin");
  // A source using half the file size or more on disk shows this file system keeps no holes, so
  // disk usage would say nothing about the copies.
  if (source_usage >= kSize / 2) GTEST_SKIP() << "this file system keeps no holes";

  ASSERT_TRUE(copy_regular_file(tmp / "from/sparse.bin", tmp / "single.bin"));
  UniqueFd from(open((tmp / "from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd to(open((tmp / "to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TreeFileCopier copier(from.get(), to.get());
  ASSERT_TRUE(copier.copy("sparse.bin"));

  const std::string source = read_file(tmp / "from/sparse.bin");
  ASSERT_EQ(source.size(), static_cast<std::size_t>(kSize));
  for (const auto& copy : {tmp / "single.bin", tmp / "to/sparse.bin"}) {
    // Compared with == inside EXPECT_TRUE so a failure does not print two 16 MiB strings.
    EXPECT_TRUE(read_file(copy) == source) << copy << " differs";
    // For example, with three 4 KiB data blocks the source uses roughly 12 KiB. Each copy must
    // then stay within that plus 65536 bytes, far below the dense 16 MiB.
    EXPECT_LE(disk_usage(copy), source_usage + kSlack) << copy;
  }
}

// (16 << 20) - 4096 is 16773120, the start of the last 4 KiB block, so that data ends exactly at
// end of file. The other cases leave the end or the start as a hole, or hold no data at all.
INSTANTIATE_TEST_SUITE_P(
    CopyRegularFile, SparseCopy,
    ::testing::Values(SparseCase{"DataAtTheStartMiddleAndEnd", {0, 8 << 20, (16 << 20) - 4096}},
                      SparseCase{"AllHole", {}}, SparseCase{"EndingInAHole", {0, 8 << 20}},
                      SparseCase{"StartingWithAHole", {8 << 20, (16 << 20) - 4096}}),
    [](const ::testing::TestParamInfo<SparseCase>& info) { return info.param.name; });


// A source cut short while it is copied (here: shorter than the size taken
// before the copy) gives a copy of what is left, never one padded with zeros.
TEST(CopyFileData, StopsAtASourceThatGotShorter) {
  TempDir tmp;
  // Both stale sizes exceed the real 3 bytes, 10 by a little and 1 << 20 by about a megabyte. The
  // copy must stop at end of file, leaving out.txt exactly 3 bytes; O_TRUNC clears out.txt for
  // each round.
  for (const off_t stale_size : {off_t{10}, off_t{1 << 20}}) {
    write_file(tmp / "src.txt", "abc");
    UniqueFd in(open((tmp / "src.txt").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(open((tmp / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(copy_file_data(in.get(), out.get(), stale_size));
    ASSERT_EQ(std::filesystem::file_size(tmp / "out.txt"), 3u) << stale_size;
    EXPECT_EQ(read_file(tmp / "out.txt"), "abc");
  }
}

// A FIFO put where a file was listed: both copies refuse it at once instead
// of waiting for a writer.
TEST(CopyRegularFile, RefusesAFifoAsTheSourceWithoutWaiting) {
  TempDir tmp;
  const std::filesystem::path fifo = tmp / "from/fifo";
  std::filesystem::create_directories(tmp / "from");
  std::filesystem::create_directories(tmp / "to");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Both routines fail with the same message text. The copier's error pairs the error with a
  // stage, hence the extra .error when it is read.
  auto copied = testing::run_past_fifo(fifo, [&] { return copy_regular_file(fifo, tmp / "out"); });
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "不是普通文件");

  UniqueFd from(open((tmp / "from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd to(open((tmp / "to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TreeFileCopier copier(from.get(), to.get());
  auto in_tree = testing::run_past_fifo(fifo, [&] { return copier.copy("fifo"); });
  ASSERT_FALSE(in_tree);
  EXPECT_EQ(in_tree.error().error.message(), "不是普通文件");
}

TEST(EntryType, TellsLinksFilesFoldersAndMissingApart) {
  TempDir tmp;
  write_file(tmp / "f", "x");
  std::filesystem::create_directory_symlink(tmp.path(), tmp / "l");
  // entry_type reports a link as a link, while entry_type_followed reports what it points to. A
  // missing name and a name under a regular file both come back as kMissing, not as errors.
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
  // The link inside the tree is removed as a link; outside/keep.txt survives.
  ASSERT_TRUE(remove_tree(tmp / "t"));
  EXPECT_FALSE(exists_no_follow(tmp / "t"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "k");
  EXPECT_TRUE(remove_tree(tmp / "t"));  // already gone
}

TEST(RemoveFile, NeverRemovesAFolder) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "empty");
  // remove_file refuses even an empty folder, which stays in place.
  EXPECT_FALSE(remove_file(tmp / "empty"));
  EXPECT_TRUE(exists_no_follow(tmp / "empty"));
}

TEST(RemoveTree, RemovesATreeTooDeepForAPathAndTooWideForOneThread) {
  TempDir tmp;
  // Deeper than PATH_MAX can name, so only descriptor-relative steps reach the
  // bottom; made the same way.
  std::filesystem::create_directory(tmp / "deep");
  UniqueFd level(open((tmp / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string name(40, 'd');
  // 200 levels of 40-letter names give a path of about 200 × 41 = 8200 bytes below deep, beyond
  // Linux's PATH_MAX of 4096. Each level is opened relative to the one above, and the new
  // descriptor is obtained before reset closes the old one.
  for (int depth = 0; depth < 200; ++depth) {
    ASSERT_EQ(mkdirat(level.get(), name.c_str(), 0755), 0);
    level.reset(openat(level.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(level.valid());
  }
  level.reset(openat(level.get(), "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(level.valid());
  level.reset();
  for (int i = 0; i < 300; ++i) {
    // 300 files spread over 40 folders, w0 to w39, each file in its own numbered subfolder.
    // Because of i % 40, w0–w19 get eight subfolders and w20–w39 get seven.
    write_file(tmp / "deep" / ("w" + std::to_string(i % 40)) / std::to_string(i) / "f.txt", "f");
  }
  auto removed = remove_tree(tmp / "deep");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(exists_no_follow(tmp / "deep"));
}

TEST(RemoveTree, ALinkGivenAsTheTreeIsRemovedAsALink) {
  TempDir outside, tmp;
  write_file(outside / "keep.txt", "k");
  std::filesystem::create_directory_symlink(outside.path(), tmp / "link");
  // Given a link as the tree, remove_tree deletes only the link; the folder it points to keeps its
  // file.
  ASSERT_TRUE(remove_tree(tmp / "link"));
  EXPECT_FALSE(exists_no_follow(tmp / "link"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "k");
}

// Replaces the folder `folder` with a link to `target` again and again, the
// way a hostile process would while work runs below its parent.
class FolderSwapper {
 public:
  // Each round moves the folder aside to a numbered name, plants a link to target in its place and
  // counts a swap if that worked. It then yields so the other thread can run, removes the link and
  // moves the folder back. When the rename fails, for instance because the folder is already
  // removed, the round only yields. The loop ends after 200000 rounds or once stop is set.
  FolderSwapper(std::filesystem::path folder, std::filesystem::path target)
      : thread_([this, folder = std::move(folder), target = std::move(target)] {
          for (int round = 0; round < 200'000 && !stop_.load(); ++round) {
            const std::string moved = folder.string() + ".moved" + std::to_string(round);
            if (rename(folder.c_str(), moved.c_str()) == 0) {
              if (symlink(target.c_str(), folder.c_str()) == 0) swaps_.fetch_add(1);
              std::this_thread::yield();
              unlink(folder.c_str());
              rename(moved.c_str(), folder.c_str());
            } else {
              std::this_thread::yield();
            }
          }
        }) {}
  // Stopping and joining here means the thread never outlives the members it uses.
  ~FolderSwapper() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int swaps() const { return swaps_.load(); }

 private:
  // stop_ and swaps_ are declared before thread_, so both are initialised before the thread starts
  // reading them.
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // recursive_directory_iterator does not follow directory links by default, so the listing covers
  // the folder's own entries only.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    names.push_back(entry.path().lexically_relative(folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RemoveTree, DeletesNothingOutsideWhileAFolderIsSwappedForALink) {
  TempDir outside, tmp;
  // 50 folders with one file each give 100 entries to compare after every round.
  for (int i = 0; i < 50; ++i) write_file(outside / ("o" + std::to_string(i)) / "keep.txt", "k");
  const auto before = names_in(outside.path());
  int swaps = 0;
  for (int round = 0; round < 20; ++round) {
    const auto victim = tmp / ("victim" + std::to_string(round));
    // 400 files in d, 20 in each of 20 subfolders, so remove_tree spends long enough inside d for
    // swaps to land.
    for (int i = 0; i < 400; ++i) {
      write_file(victim / "d" / ("s" + std::to_string(i % 20)) / (std::to_string(i) + ".txt"), "x");
    }
    // Replaces victim/d with a link to outside while remove_tree runs on victim.
    FolderSwapper swapper(victim / "d", outside.path());
    (void)remove_tree(victim);  // may fail on what the swapper puts back meanwhile
    swapper.stop();
    swaps += swapper.swaps();
    // Anything removed from outside through the link would change this listing.
    ASSERT_EQ(names_in(outside.path()), before) << "round " << round;
  }
  // Across the 20 rounds at least one swap must have happened, or the race was never exercised.
  EXPECT_GT(swaps, 0);
}

TEST(TreeFileCopier, NeverWritesThroughALinkOnTheWay) {
  TempDir outside, tmp;
  write_file(tmp / "from/d/a.txt", "a");
  std::filesystem::create_directories(tmp / "to");
  std::filesystem::create_directory_symlink(outside.path(), tmp / "to/d");
  UniqueFd from(open((tmp / "from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd to(open((tmp / "to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TreeFileCopier copier(from.get(), to.get());
  // to/d is a link leading out of the destination. The copier refuses it with ELOOP instead of
  // making d/a.txt in outside.
  auto copied = copier.copy("d/a.txt");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().error.message(), os_error_text(ELOOP));
  EXPECT_TRUE(names_in(outside.path()).empty());
}

TEST(TreeFileCopier, MakesMissingFoldersAndReplacesAnExistingFileWithItsMode) {
  TempDir tmp;
  write_file(tmp / "from/x/y/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(chmod((tmp / "from/x/y/run.sh").c_str(), 0751), 0);
  write_file(tmp / "from/plain.txt", "new");
  write_file(tmp / "to/plain.txt", "older and longer");
  ASSERT_EQ(chmod((tmp / "to/plain.txt").c_str(), 0600), 0);
  ASSERT_EQ(chmod((tmp / "from/plain.txt").c_str(), 0644), 0);
  UniqueFd from(open((tmp / "from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd to(open((tmp / "to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TreeFileCopier copier(from.get(), to.get());
  // x/y is missing under to and is created; run.sh arrives with mode 0751.
  ASSERT_TRUE(copier.copy("x/y/run.sh"));
  // plain.txt already exists with longer content and mode 0600. It ends with exactly the source's
  // content and mode 0644, so nothing of the older text is left.
  ASSERT_TRUE(copier.copy("plain.txt"));
  EXPECT_EQ(read_file(tmp / "to/x/y/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(tmp / "to/plain.txt"), "new");
  struct stat st {};
  ASSERT_EQ(stat((tmp / "to/x/y/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  ASSERT_EQ(stat((tmp / "to/plain.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(TreeFileCopier, TellsAFolderThatCannotBeMadeFromAFileThatCannotBeWritten) {
  TempDir tmp;
  write_file(tmp / "from/a/f.txt", "f");
  write_file(tmp / "from/b.txt", "b");
  write_file(tmp / "to/a", "a file where a folder goes");
  std::filesystem::create_directories(tmp / "to/b.txt");
  UniqueFd from(open((tmp / "from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd to(open((tmp / "to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TreeFileCopier copier(from.get(), to.get());
  auto folder = copier.copy("a/f.txt");
  ASSERT_FALSE(folder);
  // A file where the folder a should be fails at the folder stage. A folder where the file b.txt
  // should go fails at the file stage, so callers can tell the two apart.
  EXPECT_EQ(folder.error().stage, TreeFileCopier::Stage::kFolder);
  auto file = copier.copy("b.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().stage, TreeFileCopier::Stage::kFile);
}

// Each path-taking operation refuses a path with a NUL byte instead of working
// on the shorter path a C string would give.
TEST(NulPaths, NoOperationActsOnThePathCutShortAtTheNul) {
  using namespace std::string_literals;
  TempDir tmp;
  write_file(tmp / "keep/a.txt", "a");
  // Cut at the NUL, cut would name the real keep folder and file_cut the real keep/a.txt, so any
  // call that ignored the NUL would act on existing entries.
  const std::filesystem::path cut((tmp / "keep").native() + "\0/other"s);
  const std::filesystem::path file_cut((tmp / "keep/a.txt").native() + "\0.bak"s);
  EXPECT_FALSE(remove_tree(cut).has_value());
  EXPECT_FALSE(remove_file(file_cut).has_value());
  EXPECT_FALSE(rename_path(file_cut, tmp / "moved.txt").has_value());
  EXPECT_FALSE(copy_regular_file(tmp / "keep/a.txt", file_cut).has_value());
  EXPECT_FALSE(make_directories(cut).has_value());
  EXPECT_FALSE(create_dir_link(tmp / "keep", cut).has_value());
  EXPECT_FALSE(entry_type(file_cut).has_value());
  EXPECT_FALSE(entry_type_followed(file_cut).has_value());
  EXPECT_FALSE(walk_tree(
                   cut, {}, [](const WalkEntry&) { return true; }, [](const WalkEntry&) {})
                   .has_value());
  // keep/a.txt is unchanged and the rename created nothing.
  EXPECT_EQ(read_file(tmp / "keep/a.txt"), "a");
  EXPECT_FALSE(exists_no_follow(tmp / "moved.txt"));

  auto from = open_root_dir(tmp / "keep");
  auto to = open_root_dir(tmp.path());
  ASSERT_TRUE(from.has_value() && to.has_value());
  TreeFileCopier copier(from->get(), to->get());
  // Cut at the NUL this key would be a.txt, so nothing named a.txt may appear in the destination.
  auto copied = copier.copy("a.txt\0.x"s);
  ASSERT_FALSE(copied.has_value());
  EXPECT_FALSE(exists_no_follow(tmp / "a.txt"));
}

}  // namespace
}  // namespace korvale
