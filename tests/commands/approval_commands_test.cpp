#include "commands/approval_commands.h"

#include <gtest/gtest.h>

#include <stop_token>

#include "command_fixture.h"
#include "db/approval_store.h"

namespace korvale {
namespace {

using nlohmann::json;
using testing::CommandTest;

class ApprovalCommands : public CommandTest {
 protected:
  Approval add_approval(const std::string& status = "pending") {
    Task task = add_task("proj_x", "role_x", "prov_x", "approval");
    Approval approval{.id = new_id("appr"),
                      .task_id = task.id,
                      .title = "运行命令",
                      .operation = "rm -rf build",
                      .risk = "high",
                      .impact = "删除文件",
                      .status = status,
                      .created_at = now_rfc3339()};
    EXPECT_TRUE(insert_approval(ctx_.db, approval).has_value());
    return approval;
  }
};

struct Decision {
  const char* name;
  bool approve;
  const char* status;
  DecisionWaitResult received;
};

class ResolveWithWaiter : public ApprovalCommands,
                          public ::testing::WithParamInterface<Decision> {};

TEST_P(ResolveWithWaiter, StoresSendsAndHandsOverTheDecision) {
  Approval approval = add_approval();
  auto [sender, receiver] = make_decision_channel();
  ctx_.registry->insert_approval(approval.id, std::move(sender));

  auto reply = ok("resolve_approval", json{{"id", approval.id}, {"approve", GetParam().approve}});
  EXPECT_EQ(reply["status"], GetParam().status);
  EXPECT_TRUE(reply["resolvedAt"].is_string());
  EXPECT_EQ(reply.begin().key(), "id");

  // The command took the waiter (a waiter left behind is dropped here, so the
  // wait below cannot hang), and the decision is already in the channel.
  EXPECT_FALSE(ctx_.registry->take_approval(approval.id).has_value());
  EXPECT_EQ(receiver.wait(std::stop_token{}), GetParam().received);

  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "korvale://approval");
  EXPECT_EQ(sent[0].payload["status"], GetParam().status);
  EXPECT_EQ(sent[0].payload["resolvedAt"], reply["resolvedAt"]);

  auto stored = get_approval(ctx_.db, approval.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, ResolveWithWaiter,
    ::testing::Values(Decision{"Approve", true, "approved", DecisionWaitResult::Approved},
                      Decision{"Reject", false, "rejected", DecisionWaitResult::Rejected}),
    [](const auto& info) { return info.param.name; });

TEST_F(ApprovalCommands, WithoutWaitingRunTheApprovalExpires) {
  Approval approval = add_approval();
  EXPECT_EQ(error("resolve_approval", json{{"id", approval.id}, {"approve", true}}),
            "该审批对应的运行已结束，请继续任务后重新请求");
  auto stored = get_approval(ctx_.db, approval.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, "expired");
  EXPECT_TRUE(stored->resolved_at.has_value());
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["status"], "expired");
}

TEST_F(ApprovalCommands, SecondAnswerIsRefused) {
  Approval approval = add_approval();
  auto [sender, receiver] = make_decision_channel();
  ctx_.registry->insert_approval(approval.id, std::move(sender));
  ok("resolve_approval", json{{"id", approval.id}, {"approve", true}});
  EXPECT_EQ(error("resolve_approval", json{{"id", approval.id}, {"approve", false}}),
            "该审批已处理");
  auto stored = get_approval(ctx_.db, approval.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, "approved");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ApprovalCommands, DecidedApprovalKeepsItsWaiterAndStatus) {
  Approval approval = add_approval("expired");
  auto [sender, receiver] = make_decision_channel();
  ctx_.registry->insert_approval(approval.id, std::move(sender));
  EXPECT_EQ(error("resolve_approval", json{{"id", approval.id}, {"approve", true}}),
            "该审批已处理");
  EXPECT_TRUE(ctx_.registry->take_approval(approval.id).has_value());
  EXPECT_TRUE(events().empty());
}

TEST_F(ApprovalCommands, UnknownApproval) {
  EXPECT_EQ(error("resolve_approval", json{{"id", "appr_none"}, {"approve", true}}),
            "审批请求不存在");
}

TEST_F(ApprovalCommands, ListShowsPendingAndDecided) {
  Approval pending = add_approval();
  Approval decided = add_approval("rejected");
  auto list = ok("list_approvals");
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> ids = {list[0]["id"], list[1]["id"]};
  EXPECT_NE(std::find(ids.begin(), ids.end(), pending.id), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), decided.id), ids.end());
}

}  // namespace
}  // namespace korvale
