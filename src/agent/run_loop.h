#pragma once
// The body of one run: drives a task's conversation with the model until the
// turn ends, a limit is reached, the user pauses or something fails.

#include <stop_token>
#include <string>
#include <variant>

#include "common/error.h"
#include "lib/app_state.h"

namespace korvale {

// The steps one run may take before it pauses by itself.
inline constexpr int kRunStepLimit = 60;

struct RunCompleted {};
struct RunPaused {
  std::string message;
};

// What a run's loop gives its runner: completed, paused with a message, or
// the error that ended it.
using RunOutcome = std::variant<RunCompleted, RunPaused, Error>;

// Runs the task's loop to its end. Checks `stop` before every step and races
// it against every wait on the network, an approval or a shell command.
RunOutcome agent_run_loop(const AppState& ctx, const std::string& task_id, std::stop_token stop);

}  // namespace korvale
