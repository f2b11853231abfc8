/*
 * Carries a risky operation through its approval: it stores a pending approval, registers the
 * decision sender in the registry under the approval's id, announces the request and moves the
 * task to "approval", then blocks on the receiver. A decision puts the task back to "running". Any
 * other wake-up takes the waiter back out of the registry and marks the stored approval expired,
 * re-announcing it when the update succeeds.
 */
#include "agent/approval_wait.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent/run_events.h"
#include "db/approval_store.h"
#include "db/ids.h"
#include "db/records.h"
#include "lib/logger.h"

namespace korvale {

namespace {

// Sending is best-effort: a JSON exception while converting or emitting is swallowed, so the wait
// still goes on.
void send_approval(const AppState& ctx, const Approval& approval) {
  try {
    ctx.emit(kApprovalEvent, approval_to_value(approval));
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

ApprovalOutcome await_approval(const AppState& ctx, const std::string& task_id,
                               std::string_view title, std::string_view operation,
                               std::string_view risk, std::string_view impact,
                               std::stop_token stop) {
  Approval approval;
  approval.id = new_id("appr");
  approval.task_id = task_id;
  approval.title = title;
  approval.operation = operation;
  approval.risk = risk;
  approval.impact = impact;
  approval.status = "pending";
  approval.created_at = now_rfc3339();

  if (auto stored = insert_approval(ctx.db, approval); !stored) {
    log_error(kAgentLogTarget, "failed to create approval: " + error_text(stored.error()));
    return ApprovalOutcome::Rejected;
  }

  auto [sender, receiver] = make_decision_channel();
  // Registered before the event is sent, so the waiter already exists when the page first sees the
  // request.
  ctx.registry->insert_approval(approval.id, std::move(sender));

  send_approval(ctx, approval);
  const std::string operation_text(operation);
  record_run_event(ctx, task_id, "approval", "等待审批：" + std::string(title), operation_text);
  set_task_status(ctx, task_id, "approval");

  // Blocks until a decision, a dropped sender or the stop request; when a
  // decision and a stop meet at one wake-up the receiver picks either at random.
  const DecisionWaitResult waited = receiver.wait(stop);
  if (waited == DecisionWaitResult::Approved || waited == DecisionWaitResult::Rejected) {
    const bool approve = waited == DecisionWaitResult::Approved;
    record_run_event(ctx, task_id, "approval", approve ? "已批准" : "已拒绝", operation_text);
    set_task_status(ctx, task_id, "running");
    return approve ? ApprovalOutcome::Approved : ApprovalOutcome::Rejected;
  }

  (void)ctx.registry->take_approval(approval.id);
  if (auto expired = update_approval_status(ctx.db, approval.id, "expired")) {
    send_approval(ctx, *expired);
  }
  return ApprovalOutcome::Expired;
}

}  // namespace korvale
