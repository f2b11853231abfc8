/*
 * Tests for EventSink, which passes named events with JSON payloads to a function and drops
 * failures, and for the one-shot decision channel. On that channel a sender gives an approve or
 * reject verdict, and the receiver's wait ends on that verdict, on a dropped sender, or on a stop
 * token. RunRegistry is tested for allowing one run per task id. It also keeps a finalizing claim
 * that locks runs out without counting as a run, and stores decision senders under approval ids
 * that can be taken once. Several tests use threads, to show blocked waits end and that racing
 * inserts yield one winner; folders_overlap is checked as a symmetric whole-component path test.
 */
#include "lib/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvale {
namespace {

TEST(EventSinkTest, DeliversToTheFunctionAndCopiesShareIt) {
  std::vector<std::string> seen;
  // The lambda captures seen by reference, so the sink and any copy of it must not outlive this
  // scope.
  EventSink sink([&](std::string_view name, const nlohmann::json& payload) {
    seen.push_back(std::string(name) + "=" + payload.dump());
  });
  // The call goes through the copy, yet lands in seen, so a copied sink keeps the same target
  // function.
  EventSink copy = sink;
  copy("korvale://task", nlohmann::json{{"id", "task_1"}});
  ASSERT_EQ(seen.size(), 1u);
  // payload.dump() gives compact JSON, so the record is the name, '=', and the JSON with no
  // spaces.
  EXPECT_EQ(seen[0], R"(korvale://task={"id":"task_1"})");
}

TEST(EventSinkTest, DeliveryFailuresAndBadNamesAreDropped) {
  int calls = 0;
  EventSink failing([&](std::string_view, const nlohmann::json&) {
    ++calls;
    throw std::runtime_error("no page");
  });
  // The thrown exception stays inside the sink; calls reaching 1 shows the function still ran.
  EXPECT_NO_THROW(failing("korvale://event", nlohmann::json::object()));
  EXPECT_EQ(calls, 1);
  // A name with a space and '!' and an empty name are dropped before the function, so calls stays
  // at 1.
  failing("bad name!", nlohmann::json::object());
  failing("", nlohmann::json::object());
  EXPECT_EQ(calls, 1);
  // A default-constructed sink has no function, and calling it neither throws nor delivers.
  EventSink empty;
  EXPECT_NO_THROW(empty("korvale://task", nlohmann::json::object()));
}

TEST(DecisionChannelTest, DecisionReachesTheReceiver) {
  for (bool approved : {true, false}) {
    // send is called on an rvalue, so each sender is used once and every iteration needs a fresh
    // pair.
    auto [sender, receiver] = make_decision_channel();
    EXPECT_TRUE(std::move(sender).send(approved));
    // An empty stop token can never be stopped, so only the decision can end this wait.
    EXPECT_EQ(receiver.wait({}),
              approved ? DecisionWaitResult::Approved : DecisionWaitResult::Rejected);
  }
}

TEST(DecisionChannelTest, DroppedSenderEndsTheWait) {
  auto [sender, receiver] = make_decision_channel();
  // The thread takes the sender and destroys it without sending, which ends the receiver's wait as
  // SenderDropped.
  std::thread dropper([s = std::move(sender)]() mutable { auto gone = std::move(s); });
  EXPECT_EQ(receiver.wait({}), DecisionWaitResult::SenderDropped);
  dropper.join();
}

TEST(DecisionChannelTest, StopEndsAWaitThatIsBlocked) {
  auto [sender, receiver] = make_decision_channel();
  std::stop_source stop;
  DecisionWaitResult result = DecisionWaitResult::Approved;
  // The receiver moves into the thread so the wait blocks there while this thread requests stop;
  // result is read only after join.
  std::thread waiter([&, r = std::move(receiver)]() mutable { result = r.wait(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(result, DecisionWaitResult::Cancelled);
  // The run is gone: a late decision is reported as undelivered.
  EXPECT_FALSE(std::move(sender).send(true));
}

TEST(DecisionChannelTest, DecisionFromAnotherThreadWakesTheWaiter) {
  auto [sender, receiver] = make_decision_channel();
  std::stop_source stop;
  // The bool from send is discarded; only waking the waiter matters here.
  std::thread decider([s = std::move(sender)]() mutable { (void)std::move(s).send(true); });
  EXPECT_EQ(receiver.wait(stop.get_token()), DecisionWaitResult::Approved);
  decider.join();
}

TEST(DecisionChannelTest, AlreadyStoppedTokenWithoutDecisionEndsAtOnce) {
  auto [sender, receiver] = make_decision_channel();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(receiver.wait(stop.get_token()), DecisionWaitResult::Cancelled);
}

TEST(RunRegistryTest, SecondRunOfATaskIsRefused) {
  RunRegistry registry;
  auto first = registry.insert_run("task_a");
  ASSERT_TRUE(first);
  auto second = registry.insert_run("task_a");
  ASSERT_FALSE(second);
  // A refused insert carries this error text, the same one used when finalizing blocks a run.
  EXPECT_EQ(error_text(second.error()), "任务正在运行");
  // The refusal leaves the first run's stop flag untouched, and it applies per task id only.
  EXPECT_FALSE(first->stop_requested());
  EXPECT_TRUE(registry.insert_run("task_b"));
}

TEST(RunRegistryTest, CancelKeepsTheEntryAndRemoveDoesNotCancel) {
  RunRegistry registry;
  // Cancelling a task with no entry reports false.
  EXPECT_FALSE(registry.cancel_run("task_a"));
  auto source = registry.insert_run("task_a");
  ASSERT_TRUE(source);
  // cancel_run requests stop on the stored source but keeps the entry, so has_run stays true until
  // remove_run.
  EXPECT_TRUE(registry.cancel_run("task_a"));
  EXPECT_TRUE(source->stop_requested());
  EXPECT_TRUE(registry.has_run("task_a"));
  EXPECT_TRUE(registry.cancel_run("task_a"));  // a second pause still finds it

  auto other = registry.insert_run("task_b");
  ASSERT_TRUE(other);
  // remove_run only forgets the entry; the handle returned by insert is not stopped.
  registry.remove_run("task_b");
  EXPECT_FALSE(registry.has_run("task_b"));
  EXPECT_FALSE(other->stop_requested());
  registry.remove_run("task_b");  // a missing entry is fine
  EXPECT_TRUE(registry.insert_run("task_b"));
}

TEST(RunRegistryTest, FinalizingBlocksRunsAndRunsBlockFinalizing) {
  RunRegistry registry;
  ASSERT_TRUE(registry.insert_run("task_running"));
  // The result is Running while a run exists, Started when the claim is taken and
  // AlreadyFinalizing on a second claim.
  EXPECT_EQ(registry.try_begin_finalizing("task_running"), FinalizeStart::Running);

  EXPECT_EQ(registry.try_begin_finalizing("task_a"), FinalizeStart::Started);
  EXPECT_EQ(registry.try_begin_finalizing("task_a"), FinalizeStart::AlreadyFinalizing);
  // A finalizing task refuses runs with the run error, yet has_run stays false.
  auto refused = registry.insert_run("task_a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "任务正在运行");
  EXPECT_FALSE(registry.has_run("task_a"));  // finalizing is not running

  // end_finalizing drops the claim so a run can start again.
  registry.end_finalizing("task_a");
  EXPECT_TRUE(registry.insert_run("task_a"));
}

TEST(RunRegistryTest, ConcurrentStartsYieldExactlyOneRun) {
  RunRegistry registry;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  // Eight threads race to insert the same id; the count of 1 checks that check-and-insert lets
  // only one through.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (registry.insert_run("task_a")) ++started;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(started.load(), 1);
}

// One path pair and the expected answer; each pair is checked in both orders.
struct OverlapCase {
  const char* a;
  const char* b;
  bool overlap;
};

class FoldersOverlapTest : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(FoldersOverlapTest, OneIsTheOtherOrInsideItByWholeComponents) {
  const OverlapCase& c = GetParam();
  EXPECT_EQ(folders_overlap(c.a, c.b), c.overlap);
  // Swapping the arguments must give the same result.
  EXPECT_EQ(folders_overlap(c.b, c.a), c.overlap);
}

// "/w/p" and "/w/p2" share a string prefix but not a whole component, so they do not overlap; "/"
// contains every absolute path here.
INSTANTIATE_TEST_SUITE_P(
    Paths, FoldersOverlapTest,
    ::testing::Values(OverlapCase{"/w/p", "/w/p", true}, OverlapCase{"/w/p", "/w/p/sub", true},
                      OverlapCase{"/w/p/sub/deep", "/w/p", true}, OverlapCase{"/", "/w/p", true},
                      OverlapCase{"/w/p", "/w/p2", false}, OverlapCase{"/w/p/a", "/w/p/b", false}));

TEST(RunRegistryTest, ApprovalWaiterIsTakenOnce) {
  RunRegistry registry;
  auto [sender, receiver] = make_decision_channel();
  // The sender is stored under the approval id; take_approval removes it, so a second take finds
  // nothing.
  registry.insert_approval("appr_1", std::move(sender));
  auto taken = registry.take_approval("appr_1");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(registry.take_approval("appr_1"));
  // The taken sender still reaches the receiver made with it.
  EXPECT_TRUE(std::move(*taken).send(false));
  EXPECT_EQ(receiver.wait({}), DecisionWaitResult::Rejected);
}

TEST(RunRegistryTest, TakenAndDroppedWaiterExpiresTheWait) {
  RunRegistry registry;
  auto [sender, receiver] = make_decision_channel();
  registry.insert_approval("appr_1", std::move(sender));
  { auto taken = registry.take_approval("appr_1"); }
  EXPECT_EQ(receiver.wait({}), DecisionWaitResult::SenderDropped);
}

}  // namespace
}  // namespace korvale
