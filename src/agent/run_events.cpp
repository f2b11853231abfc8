#include "agent/run_events.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "db/records.h"
#include "db/run_event_store.h"
#include "db/task_store.h"
#include "lib/logger.h"

namespace korvale {

namespace {

// Builds the payload and hands it to the sink. Neither a record that cannot
// become JSON nor a refused delivery may disturb the caller, so both are
// dropped here.
template <class Build>
void send(const AppState& ctx, const char* event, Build&& build) {
  try {
    nlohmann::json payload = std::forward<Build>(build)();
    ctx.emit(event, payload);
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

void record_run_event(const AppState& ctx, std::string_view task_id, std::string_view kind,
                      std::string_view message, const std::optional<std::string>& detail) {
  auto event = insert_run_event(ctx.db, task_id, kind, message, detail);
  if (!event) {
    log_error(kAgentLogTarget, "failed to record event: " + error_text(event.error()));
    return;
  }
  send(ctx, kRunEventEvent, [&] { return run_event_to_value(*event); });
}

void set_task_status(const AppState& ctx, std::string_view task_id, std::string_view status) {
  if (auto updated = update_task_status(ctx.db, task_id, status); !updated) {
    log_error(kAgentLogTarget, "failed to update task status: " + error_text(updated.error()));
  }
  // The page gets the task as stored, also when the update failed.
  emit_task_update(ctx, task_id);
}

Result<void> record_closing_status(const AppState& ctx, std::string_view task_id,
                                   std::string_view message, std::string_view status) {
  const RunEvent event = new_run_event(task_id, "status", message, std::nullopt);
  if (auto stored = update_task_status_with_event(ctx.db, task_id, status, event); !stored) {
    return stored;
  }
  send(ctx, kRunEventEvent, [&] { return run_event_to_value(event); });
  emit_task_update(ctx, task_id);
  return {};
}

void emit_task_update(const AppState& ctx, std::string_view task_id) {
  auto task = get_task(ctx.db, task_id);
  if (!task) return;
  send(ctx, kTaskEvent, [&] { return task_to_value(*task); });
}

}  // namespace korvale
