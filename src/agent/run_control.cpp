#include "agent/run_control.h"

#include <fmt/format.h>
#include <exception>
#include <system_error>
#include <thread>

#include "agent/run_events.h"
#include "agent/run_loop.h"
#include "lib/logger.h"

namespace korvale {

namespace {

// Writes the end of a run: its final run event, then its status. A run whose
// entry was replaced by a newer run of the same task (started in the gap after
// this one unregistered) keeps its event but leaves the status to the newer run.
void finish_run(const AppState& ctx, const std::string& task_id, const RunOutcome& outcome) {
  std::string status;
  if (std::holds_alternative<RunCompleted>(outcome)) {
    record_run_event(ctx, task_id, "status", "任务完成，等待验收", std::nullopt);
    status = "completed";
  } else if (const auto* paused = std::get_if<RunPaused>(&outcome)) {
    record_run_event(ctx, task_id, "status", paused->message, std::nullopt);
    status = "paused";
  } else {
    record_run_event(ctx, task_id, "error", "任务失败", error_text(std::get<Error>(outcome)));
    status = "failed";
  }
  if (ctx.registry->has_run(task_id)) return;
  set_task_status(ctx, task_id, status);
}

void task_runner(AppState ctx, std::string task_id, std::stop_token stop) {
  RunOutcome outcome = RunCompleted{};
  try {
    outcome = agent_run_loop(ctx, task_id, stop);
  } catch (const std::exception& e) {
    outcome = Error(fmt::format("运行意外中止：{}", e.what()));
  } catch (...) {
    outcome = Error("运行意外中止");
  }
  ctx.registry->remove_run(task_id);
  finish_run(ctx, task_id, outcome);
}

}  // namespace

Result<void> start_task_run(AppState ctx, std::string task_id) {
  auto source = ctx.registry->insert_run(task_id);
  if (!source) return fail(std::move(source.error()));
  try {
    std::thread(task_runner, ctx, task_id, source->get_token()).detach();
  } catch (const std::system_error& e) {
    // Without its runner nothing would ever remove the entry, and the task
    // would count as running for good.
    ctx.registry->remove_run(task_id);
    return fail(e.what());
  }
  return {};
}

bool is_task_running(const RunRegistry& registry, std::string_view task_id) {
  return registry.has_run(std::string(task_id));
}

bool cancel_task_run(RunRegistry& registry, std::string_view task_id) {
  return registry.cancel_run(std::string(task_id));
}

}  // namespace korvale
