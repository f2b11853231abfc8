#pragma once
// Run events and task notifications: what a run or a task command wants the
// user to see is stored and pushed to the page through these functions. Only
// record_closing_status reports a failure to its caller.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "lib/app_state.h"

namespace korvale {

inline constexpr const char* kTaskEvent = "korvale://task";
inline constexpr const char* kRunEventEvent = "korvale://event";
inline constexpr const char* kApprovalEvent = "korvale://approval";

// The target of the system's own log records.
inline constexpr const char* kAgentLogTarget = "app_lib::agent";

// Stores one run event of the task and sends it as "korvale://event"; a failed
// insert is logged ("failed to record event: …") and sends nothing.
void record_run_event(const AppState& ctx, std::string_view task_id, std::string_view kind,
                      std::string_view message, const std::optional<std::string>& detail);

// Stores the task's new status (a failure is logged as "failed to update task
// status: …"), then sends the task as the store now holds it.
void set_task_status(const AppState& ctx, std::string_view task_id, std::string_view status);

// Stores the run event (kind "status", `message`) that closes the task
// together with its final `status`, then sends the event and the task as
// stored, in that order. When the store fails, nothing is stored or sent and
// the failure is the result, so no command reports a task closed that is not.
[[nodiscard]] Result<void> record_closing_status(const AppState& ctx, std::string_view task_id,
                                                 std::string_view message, std::string_view status);

// Re-reads the task and sends it as "korvale://task"; a failed read sends
// nothing and logs nothing.
void emit_task_update(const AppState& ctx, std::string_view task_id);

}  // namespace korvale
