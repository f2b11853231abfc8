#pragma once
// Run control: at most one run per task, tracked in the registry's active runs.

#include <string>
#include <string_view>

#include "common/error.h"
#include "lib/app_state.h"

namespace korvale {

// Registers a new run for `task_id` and starts it on its own thread, detached.
// Fails with "任务正在运行" when the task already has a run (or is being
// finalized by a review job); nothing else happens then.
[[nodiscard]] Result<void> start_task_run(AppState ctx, std::string task_id);

// True while the registry holds a run for `task_id`.
bool is_task_running(const RunRegistry& registry, std::string_view task_id);

// Requests the run of `task_id` to stop; false when there is no run. The entry
// stays until the run has wound down.
bool cancel_task_run(RunRegistry& registry, std::string_view task_id);

}  // namespace korvale
