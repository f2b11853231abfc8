#pragma once
// The review commands: the task's diff, applying it and discarding it. Each
// blocks for its workspace job (they run off the main thread).

#include <string>

#include "commands/command_result.h"
#include "lib/app_state.h"

namespace korvale {

// The changed files and the conflicting paths (`TaskDiff`).
[[nodiscard]] CommandResult get_task_diff(const AppState& ctx, const std::string& id);

// Copies the changes into the project (`force` overrides conflicts); replies
// the number of applied files.
[[nodiscard]] CommandResult apply_task(const AppState& ctx, const std::string& id, bool force);

// Throws the changes away; replies the number of restored files.
[[nodiscard]] CommandResult discard_task(const AppState& ctx, const std::string& id);

}  // namespace korvale
