#pragma once
// The task commands: the list, creation and detail, run control and deletion.

#include <optional>
#include <string>
#include <string_view>

#include "commands/command_args.h"
#include "commands/command_result.h"
#include "lib/app_state.h"

namespace korvale {

// A new text equal to `text` without surrounding Unicode white space.
[[nodiscard]] std::string trimmed_owned(std::string_view text);

// The first line of `description` that is not blank, trimmed; longer than 40
// characters it is cut to 40 followed by "…".
[[nodiscard]] std::string derive_task_title(std::string_view description);

// Every task, newest first (`Task[]`).
[[nodiscard]] CommandResult list_tasks(const AppState& ctx);

// The task with its run events, approvals and running flag (`TaskDetail`),
// and "applyInterrupted": true after them while an apply of the open task that
// stopped partway may have left part of its changes in the project.
[[nodiscard]] CommandResult get_task_detail(const AppState& ctx, const std::string& id);

// Checks the input, stores the task with its first message and starts its run;
// replies the task.
[[nodiscard]] CommandResult create_task(const AppState& ctx, const TaskInput& input);

// Asks the task's run to stop; replies null.
[[nodiscard]] CommandResult pause_task(const AppState& ctx, const std::string& id);

// Starts a new run of a stopped task; replies null.
[[nodiscard]] CommandResult resume_task(const AppState& ctx, const std::string& id);

// Appends the user's text to the conversation and starts a run; replies null.
[[nodiscard]] CommandResult send_message(const AppState& ctx, const std::string& id,
                                         const std::string& text);

// Moves a stopped task to another role; replies the task.
[[nodiscard]] CommandResult switch_role(const AppState& ctx, const std::string& id,
                                        const std::string& role_id);

// Changes the task's model and effort (none keeps each); replies the task.
[[nodiscard]] CommandResult update_task_settings(const AppState& ctx, const std::string& id,
                                                 const std::optional<std::string>& model,
                                                 const std::optional<std::string>& effort);

// Removes one stopped task with its folder; replies null. Blocks for the
// folder removal (runs off the main thread).
[[nodiscard]] CommandResult delete_task(const AppState& ctx, const std::string& id);

}  // namespace korvale
