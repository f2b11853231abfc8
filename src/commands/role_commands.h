#pragma once
// The role commands and the system-prompt preview.

#include <string>
#include <vector>

#include "commands/command_args.h"
#include "commands/command_result.h"
#include "lib/app_state.h"

namespace korvale {

// Each entry trimmed and lower-cased; entries left empty are dropped, order and
// duplicates kept.
[[nodiscard]] std::vector<std::string> normalize_api_domains(
    const std::vector<std::string>& domains);

// Every role, oldest first.
[[nodiscard]] CommandResult list_roles(const AppState& ctx);

// Checks and saves the role (a changed prompt raises its version); replies the
// role as stored.
[[nodiscard]] CommandResult save_role(const AppState& ctx, const RoleInput& input);

// Deletes the role with its versions unless a running task uses it; replies null.
[[nodiscard]] CommandResult delete_role(const AppState& ctx, const std::string& id);

// The role's prompt versions, highest first (empty for an unknown role).
[[nodiscard]] CommandResult list_role_versions(const AppState& ctx, const std::string& role_id);

// The six sections of the system prompt for a task, or for the editor's values.
[[nodiscard]] CommandResult preview_prompt(const AppState& ctx, const PreviewInput& input);

}  // namespace korvale
