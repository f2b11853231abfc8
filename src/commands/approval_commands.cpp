#include "commands/approval_commands.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent/run_events.h"
#include "db/approval_store.h"

namespace korvale {

CommandResult list_approvals(const AppState& ctx) {
  auto approvals = load_approvals(ctx.db);
  if (!approvals) return std::unexpected(approvals.error());
  auto list = nlohmann::ordered_json::array();
  for (const Approval& approval : *approvals) list.push_back(approval_to_json(approval));
  return list;
}

CommandResult resolve_approval(const AppState& ctx, const std::string& id, bool approve) {
  auto approval = get_approval(ctx.db, id);
  if (!approval) return std::unexpected(approval.error());
  if (approval->status != "pending") return fail("该审批已处理");

  // Taking the waiter out first means a second answer, or the run's own
  // expiry, can no longer reach it.
  auto waiter = ctx.registry->take_approval(id);
  const char* status = !waiter ? "expired" : (approve ? "approved" : "rejected");

  // On failure the waiter is dropped undecided, which its run reads as expiry.
  auto updated = update_approval_status(ctx.db, id, status);
  if (!updated) return std::unexpected(updated.error());

  try {
    ctx.emit(kApprovalEvent, approval_to_value(*updated));
  } catch (const nlohmann::json::exception&) {
    // A record that cannot become JSON is not sent; the answer still stands.
  }

  if (!waiter) return fail("该审批对应的运行已结束，请继续任务后重新请求");
  // A run that went away meanwhile simply never reads it.
  (void)std::move(*waiter).send(approve);
  return approval_to_json(*updated);
}

}  // namespace korvale
