#pragma once
// The approval wait: a tool that judges an operation risky stores an approval
// request, tells the page and waits, without a time limit, for the user's
// decision or the task's pause.

#include <stop_token>
#include <string>
#include <string_view>

#include "lib/app_state.h"

namespace korvale {

enum class ApprovalOutcome { Approved, Rejected, Expired };

// Stores a "pending" approval for the task, registers a waiter in
// `pending_approvals`, sends "korvale://approval", records "等待审批：{title}"
// and sets the status "approval"; then waits for the decision handed over by
// `resolve_approval` or for `stop`. A decision records "已批准" or "已拒绝" and
// sets "running"; a stop (or a waiter dropped without a decision) marks the
// approval "expired" and gives Expired. When the approval cannot be stored the
// failure is logged and the outcome is Rejected without asking anyone.
[[nodiscard]] ApprovalOutcome await_approval(const AppState& ctx, const std::string& task_id,
                                             std::string_view title, std::string_view operation,
                                             std::string_view risk, std::string_view impact,
                                             std::stop_token stop);

}  // namespace korvale
