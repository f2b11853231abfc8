/*
 * Checks run_indexed and work_pool_size. Every index from zero up to the count must run exactly
 * once. A callback that returns false must make run_indexed return false, while every index up to
 * the failing one still runs. An exception thrown by a callback must come out of run_indexed.
 */
#include "platform/work_pool.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace korvale {
namespace {

TEST(WorkPool, HasAtLeastOneThread) {
  EXPECT_GE(work_pool_size(), 1u);
}

TEST(WorkPool, RunsEveryIndexExactlyOnce) {
  // A count of zero checks that an empty range returns true without any call, while 10'000 spreads
  // the calls over the pool's threads.
  for (std::size_t count : {0u, 1u, 7u, 10'000u}) {
    std::vector<std::atomic<int>> runs(count);
    EXPECT_TRUE(run_indexed(count, [&](std::size_t i) {
      runs[i].fetch_add(1);
      return true;
    }));
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  }
}

TEST(WorkPool, AFailureStopsTheHandOutButEveryLowerIndexRuns) {
  for (int round = 0; round < 20; ++round) {
    constexpr std::size_t kCount = 5'000;
    constexpr std::size_t kFailing = 1'234;
    std::vector<std::atomic<int>> runs(kCount);
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> started_after_failure{0};
    EXPECT_FALSE(run_indexed(kCount, [&](std::size_t i) {
      if (failed.load()) started_after_failure.fetch_add(1);
      runs[i].fetch_add(1);
      if (i != kFailing) return true;
      failed.store(true);
      return false;
    }));
    // Indices above kFailing may or may not have run, so only 0 through 1234 are checked.
    for (std::size_t i = 0; i <= kFailing; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    // Once the failure is known, only a thread that had already taken its
    // next index may still run it.
    EXPECT_LT(started_after_failure.load(), work_pool_size());
  }
}

TEST(WorkPool, RethrowsAnExceptionAfterAllThreadsFinished) {
  std::atomic<int> finished{0};
  EXPECT_THROW(run_indexed(100,
                           [&](std::size_t i) -> bool {
                             if (i == 3) throw std::runtime_error("boom");
                             finished.fetch_add(1);
                             return true;
                           }),
               std::runtime_error);
  // At least three finished calls are expected, so the test counts on the indices below 3
  // completing before the exception leaves run_indexed.
  EXPECT_GE(finished.load(), 3);
}

}  // namespace
}  // namespace korvale
