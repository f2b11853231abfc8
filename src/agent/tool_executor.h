#pragma once
// The tool executor: carries out one tool_use block of a model reply in the
// task's workspace and gives the run loop one `ToolOutcome`.

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tool_outcome.h"
#include "db/records.h"
#include "lib/app_state.h"

namespace korvale {

// Dispatches the tool named `name` (compared byte for byte): the five file
// tools, `run_shell` and `http_request`; any other name gives
// "未知工具：{}". Records the tools' run events; waits (approvals, the
// network, a shell command) end with Paused when `stop` fires. Never fails in
// any other way than an `Err` text.
[[nodiscard]] ToolOutcome execute_tool(const AppState& ctx, const std::string& task_id,
                                       const std::filesystem::path& workspace,
                                       std::string_view name, const RolePermissions& permissions,
                                       const nlohmann::json& input, std::stop_token stop);

// As above, for a run that knows the project folder its workspace was prepared
// from: the file tools then read through the workspace's dependency links
// only into that project.
[[nodiscard]] ToolOutcome execute_tool(const AppState& ctx, const std::string& task_id,
                                       const std::filesystem::path& workspace,
                                       const std::filesystem::path& project, std::string_view name,
                                       const RolePermissions& permissions,
                                       const nlohmann::json& input, std::stop_token stop);

}  // namespace korvale
