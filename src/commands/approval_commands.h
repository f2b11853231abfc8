#pragma once
// The approval commands: the list for the approvals page and the user's answer.

#include <string>

#include "commands/command_result.h"
#include "lib/app_state.h"

namespace korvale {

// Every pending approval and the 50 newest others, newest first.
[[nodiscard]] CommandResult list_approvals(const AppState& ctx);

// Records the decision on a pending approval and hands it to the waiting run;
// without a waiting run the approval expires and the call fails.
[[nodiscard]] CommandResult resolve_approval(const AppState& ctx, const std::string& id,
                                             bool approve);

}  // namespace korvale
