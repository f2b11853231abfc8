#include "agent/approval_wait.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <stop_token>
#include <thread>

#include "agent/run_events.h"
#include "agent_fixture.h"
#include "db/approval_store.h"
#include "db/run_event_store.h"
#include "db/task_store.h"

namespace korvale {
namespace {

class ApprovalWaitTest : public testing::AgentFixture {
 protected:
  std::future<ApprovalOutcome> start_wait() {
    return std::async(std::launch::async, [this] {
      return await_approval(ctx(), task_.id, "发送网络请求", "POST http://x/", "high",
                            "可能修改外部服务中的数据", stop_.get_token());
    });
  }

  // The approval the run asked for, once it has been sent to the page.
  std::string pending_id() {
    EXPECT_TRUE(wait_for_events(kApprovalEvent, 1));
    return events_named(kApprovalEvent).at(0).payload.at("id");
  }

  // What `resolve_approval` does with a waiting run.
  void decide(const std::string& id, bool approve) {
    auto sender = ctx().registry->take_approval(id);
    ASSERT_TRUE(sender.has_value());
    ASSERT_TRUE(update_approval_status(ctx().db, id, approve ? "approved" : "rejected"));
    ASSERT_TRUE(std::move(*sender).send(approve));
  }

  std::vector<std::string> event_messages() {
    std::vector<std::string> out;
    const auto stored = load_task_events(ctx().db, task_.id).value();
    for (const auto& e : stored) out.push_back(e.message);
    return out;
  }

  std::stop_source stop_;
};

TEST_F(ApprovalWaitTest, ApprovedDecisionLetsTheToolRun) {
  auto outcome = start_wait();
  const std::string id = pending_id();
  ASSERT_TRUE(wait_for_events(kTaskEvent, 1));
  EXPECT_EQ(get_task(ctx().db, task_.id)->status, "approval");
  const auto pending = events_named(kApprovalEvent).at(0).payload;
  EXPECT_EQ(pending.at("status"), "pending");
  EXPECT_EQ(pending.at("risk"), "high");
  EXPECT_TRUE(pending.at("resolvedAt").is_null());
  EXPECT_TRUE(id.starts_with("appr_"));

  decide(id, true);
  EXPECT_EQ(outcome.get(), ApprovalOutcome::Approved);
  EXPECT_EQ(event_messages(), (std::vector<std::string>{"等待审批：发送网络请求", "已批准"}));
  const auto stored = load_task_events(ctx().db, task_.id).value();
  for (const auto& e : stored) {
    EXPECT_EQ(e.kind, "approval");
    EXPECT_EQ(e.detail, "POST http://x/");
  }
  EXPECT_EQ(get_task(ctx().db, task_.id)->status, "running");
  std::vector<std::string> statuses;
  for (const auto& e : events_named(kTaskEvent)) statuses.push_back(e.payload.at("status"));
  EXPECT_EQ(statuses, (std::vector<std::string>{"approval", "running"}));
}

TEST_F(ApprovalWaitTest, RejectedDecisionRefusesTheOperation) {
  auto outcome = start_wait();
  decide(pending_id(), false);
  EXPECT_EQ(outcome.get(), ApprovalOutcome::Rejected);
  EXPECT_EQ(event_messages(), (std::vector<std::string>{"等待审批：发送网络请求", "已拒绝"}));
  EXPECT_EQ(get_task(ctx().db, task_.id)->status, "running");
}

TEST_F(ApprovalWaitTest, PauseExpiresTheApproval) {
  auto outcome = start_wait();
  const std::string id = pending_id();
  stop_.request_stop();
  EXPECT_EQ(outcome.get(), ApprovalOutcome::Expired);

  auto approval = get_approval(ctx().db, id);
  ASSERT_TRUE(approval.has_value());
  EXPECT_EQ(approval->status, "expired");
  EXPECT_TRUE(approval->resolved_at.has_value());
  const auto sent = events_named(kApprovalEvent);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].payload, approval_to_value(*approval));
  EXPECT_FALSE(ctx().registry->take_approval(id).has_value());
  // The run's end writes the pause; the wait itself adds nothing.
  EXPECT_EQ(event_messages(), (std::vector<std::string>{"等待审批：发送网络请求"}));
  EXPECT_EQ(get_task(ctx().db, task_.id)->status, "approval");
}

TEST_F(ApprovalWaitTest, AlreadyPausedRunExpiresAtOnce) {
  stop_.request_stop();
  EXPECT_EQ(start_wait().get(), ApprovalOutcome::Expired);
  EXPECT_EQ(events_named(kApprovalEvent).back().payload.at("status"), "expired");
}

TEST_F(ApprovalWaitTest, DroppedSenderCountsAsExpiry) {
  auto outcome = start_wait();
  const std::string id = pending_id();
  { auto sender = ctx().registry->take_approval(id); }
  EXPECT_EQ(outcome.get(), ApprovalOutcome::Expired);
  EXPECT_EQ(get_approval(ctx().db, id)->status, "expired");
}

TEST_F(ApprovalWaitTest, UnstorableApprovalIsLoggedAndRefusedWithoutAsking) {
  exec_sql(
      "CREATE TRIGGER refuse BEFORE INSERT ON approvals BEGIN SELECT RAISE(ABORT, 'no room'); END");
  EXPECT_EQ(start_wait().get(), ApprovalOutcome::Rejected);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(load_task_events(ctx().db, task_.id)->empty());
  EXPECT_EQ(get_task(ctx().db, task_.id)->status, "running");
  const auto logged = logs();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, "app_lib::agent");
  EXPECT_EQ(logged[0].second, "ERROR failed to create approval: no room");
}

}  // namespace
}  // namespace korvale
