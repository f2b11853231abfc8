// The tree copy and the comparison on the work pool: the same listings,
// changes and first error as one thread in listing order, and no write
// outside the destination however its folders are swapped meanwhile.
#include "workspace/tree.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "workspace/changes.h"
#include "workspace/temp_tree.h"

namespace korvale {
namespace {

using testing::exists_no_follow;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Spreads keys over seven folders d0 to d6 with a zero-padded four-digit number, so i = 12 gives
// "d5/f0012.txt" and keys in one folder sort by number.
std::string key_of(int i) {
  return fmt::format("d{}/f{:04}.txt", i % 7, i);
}

TEST(CopyTree, ReportsTheFirstFailureInListingOrderEveryRun) {
  TempDir tmp;
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i) write_file(tmp / "p" / key_of(i), std::to_string(i));
  Listing listing = list_tree(tmp / "p").value();
  ASSERT_EQ(listing.size(), static_cast<std::size_t>(kFiles));
  // Folders where files go, at several places of the listing.
  const std::vector<std::size_t> blocked = {450, 97, 301, 98, 599};
  // Blocked index 97 is the lowest, so its file must be the reported failure each round, even when
  // a worker reaches 301 or 599 first.
  const std::size_t first = *std::min_element(blocked.begin(), blocked.end());
  for (int round = 0; round < 15; ++round) {
    const auto to = tmp / ("c" + std::to_string(round));
    // Each round uses a fresh destination, so the same files are blocked again.
    for (std::size_t index : blocked) std::filesystem::create_directories(to / listing[index]);
    auto copied = copy_tree(tmp / "p", to);
    ASSERT_FALSE(copied);
    ASSERT_EQ(copied.error().message(), "复制文件失败：" + listing[first]) << "round " << round;
    // The error chain holds exactly two entries: the per-file message and one cause below it.
    ASSERT_EQ(copied.error().chain().size(), 2u);
    // Everything before the first failure is there, as after a loop in order.
    for (std::size_t i = 0; i < first; ++i) {
      ASSERT_EQ(read_file(to / listing[i]), read_file(tmp / "p" / listing[i])) << listing[i];
    }
  }
}

TEST(CopyTree, AFolderThatCannotBeMadeIsTheBareOsError) {
  TempDir tmp;
  write_file(tmp / "p/a.txt", "a");
  write_file(tmp / "p/b/c.txt", "c");
  // A plain file sits where p/b needs a folder, so that folder cannot be made. The error chain is
  // then just the OS text, with no per-file message wrapped around it, and a.txt at the top level
  // is still copied.
  write_file(tmp / "c/b", "a file where a folder goes");
  auto copied = copy_tree(tmp / "p", tmp / "c");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().chain(), std::vector<std::string>{"Not a directory"});
  EXPECT_EQ(read_file(tmp / "c/a.txt"), "a");
}

TEST(ComputeChanges, SameListingAndChangesEveryRun) {
  TempDir tmp;
  std::vector<FileChange> expected;
  for (int i = 0; i < 500; ++i) {
    const std::string key = key_of(i);
    write_file(tmp / "old" / key, "line\n" + std::to_string(i) + "\n");
    // Every fifth key from i = 1 exists only in old. Keys with i % 5 == 2 get new content, and the
    // rest stay unchanged. Every eleventh key also gets an added sibling in new.
    if (i % 5 == 1) continue;  // deleted
    write_file(tmp / "new" / key,
               i % 5 == 2 ? "line\nchanged\n" : "line\n" + std::to_string(i) + "\n");
    if (i % 11 == 0) write_file(tmp / "new" / (key + ".added"), "new\n");
  }
  auto first = compute_changes(tmp / "old", tmp / "new");
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->empty());
  std::vector<std::string> paths;
  for (const FileChange& change : *first) paths.push_back(change.path);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // Only the i % 5 == 2 keys count as modified, and 500 / 5 = 100, so deleted and added files must
  // carry other statuses.
  EXPECT_EQ(std::count_if(first->begin(), first->end(),
                          [](const FileChange& c) { return c.status == "modified"; }),
            100);
  for (int round = 0; round < 10; ++round) {
    auto again = compute_changes(tmp / "old", tmp / "new");
    ASSERT_TRUE(again);
    // Each repeated run must equal the first result entry for entry.
    ASSERT_EQ(*again, *first) << "round " << round;
    ASSERT_EQ(list_tree(tmp / "new").value(), list_tree(tmp / "new").value());
  }
}

TEST(CopyTree, WritesNothingOutsideWhileADestinationFolderIsSwappedForALink) {
  TempDir outside, tmp;
  for (int i = 0; i < 300; ++i)
    write_file(tmp / "p/d" / fmt::format("s{}/f{}.txt", i % 10, i), "x");
  int swaps = 0;
  for (int round = 0; round < 15; ++round) {
    const auto to = tmp / ("c" + std::to_string(round));
    std::filesystem::create_directories(to / "d");
    const auto folder = to / "d";
    std::atomic<bool> stop{false};
    std::atomic<int> round_swaps{0};
    // Keeps moving d aside, putting a link to outside in its place, and then moving d back, while
    // the copy is writing into it.
    std::thread swapper([&] {
      for (int k = 0; k < 200'000 && !stop.load(); ++k) {
        const std::string moved = folder.string() + ".moved" + std::to_string(k);
        // The rename fails when d is not in place at that instant, and the step is skipped.
        if (rename(folder.c_str(), moved.c_str()) != 0) continue;
        if (symlink(outside.path().c_str(), folder.c_str()) == 0) round_swaps.fetch_add(1);
        std::this_thread::yield();
        unlink(folder.c_str());
        rename(moved.c_str(), folder.c_str());
      }
    });
    (void)copy_tree(tmp / "p", to);  // may fail on a link in the way
    // The swapper stops once the copy returns, or after 200000 steps.
    stop.store(true);
    swapper.join();
    swaps += round_swaps.load();
    // Any entry in outside means a write went through the link.
    ASSERT_TRUE(std::filesystem::is_empty(outside.path())) << "round " << round;
  }
  // At least one link must have been put in place over all rounds, or the race never happened.
  EXPECT_GT(swaps, 0);
}

}  // namespace
}  // namespace korvale
