/*
 * Tests SerialExecutor, which runs posted jobs one at a time, in posting order, on a single worker
 * thread of its own. post never blocks the caller. Because jobs run in order, run_and_wait on an
 * empty job serves as a barrier for every job posted before it. Destroying the executor still runs
 * the jobs left in its queue.
 */
#include "common/serial_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace korvale {
namespace {

TEST(SerialExecutor, RunsPostedJobsInOrderOnOneThreadThatIsNotTheCaller) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  {
    SerialExecutor executor;
    for (int i = 0; i < 100; ++i) {
      executor.post([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
    // Once this empty job returns, all 100 earlier jobs have run, so the vectors can be read
    // without a lock.
    executor.run_and_wait([] {});
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(SerialExecutor, PostReturnsWhileAnEarlierJobIsStillWaiting) {
  SerialExecutor executor;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> second_ran = false;
  // This job holds the only worker until release, so the second job cannot start before set_value.
  executor.post([released] { released.wait(); });
  executor.post([&] { second_ran = true; });
  // Both posts returned with the first job stuck: the poster never waits.
  EXPECT_FALSE(second_ran.load());
  release.set_value();
  executor.run_and_wait([] {});
  EXPECT_TRUE(second_ran.load());
}

TEST(SerialExecutor, NeverRunsTwoJobsAtOnceWhenPostedFromManyThreads) {
  SerialExecutor executor;
  std::atomic<int> running = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> done = 0;
  std::vector<std::jthread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        executor.post([&] {
          // A nonzero previous count means another job was running at the same moment.
          if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
          std::this_thread::yield();
          running.fetch_sub(1);
          done.fetch_add(1);
        });
      }
    });
  }
  // Clearing joins the jthreads, so all 800 posts are queued before the barrier job.
  posters.clear();
  executor.run_and_wait([] {});
  EXPECT_EQ(done.load(), 800);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(SerialExecutor, RunsTheJobsStillQueuedBeforeItEnds) {
  std::atomic<int> done = 0;
  {
    SerialExecutor executor;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    executor.post([released] { released.wait(); });
    for (int i = 0; i < 10; ++i) executor.post([&] { done.fetch_add(1); });
    // The ten jobs may still be queued when the executor's destructor begins, and they must all
    // run before it finishes.
    release.set_value();
  }
  EXPECT_EQ(done.load(), 10);
}

}  // namespace
}  // namespace korvale
