/*
 * Routes one tool call by its name to the file tools, the shell tool or the HTTP tool, and turns
 * each result into a ToolOutcome for the run loop. Both public execute_tool overloads meet in
 * dispatch_tool and differ only in the project pointer, where null means no project folder is
 * known. A file call records a run event for success and for ordinary failure. The shell call
 * bridges approvals and event recording into run_shell through two lambdas, and the stop token is
 * moved down to whichever call waits.
 */
#include "agent/tool_executor.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "agent/approval_wait.h"
#include "agent/file_tools.h"
#include "agent/http_tool.h"
#include "agent/run_events.h"
#include "agent/shell_tool.h"
#include "workspace/paths.h"
#include "workspace/project_path.h"

namespace korvale {

namespace {

// The names dispatch_tool sends to the file tool job, matched byte for byte; a name missing from
// this list falls through to the unknown-tool error even when the definitions offer it.
constexpr std::array<std::string_view, 5> kFileTools = {"list_files", "read_file", "search_files",
                                                        "write_file", "edit_file"};

ToolOutcome run_file_tool_call(const AppState& ctx, const std::string& task_id,
                               const std::filesystem::path& workspace,
                               const std::filesystem::path* project, std::string_view name,
                               const RolePermissions& permissions, const nlohmann::json& input) {
  // The job owns its copies; a pause does not interrupt it, the run loop sees
  // the pause at its next step.
  FileToolJob job =
      project != nullptr
          ? file_tool_job(workspace, *project, std::string(name), input, permissions.write_files)
          : file_tool_job(workspace, std::string(name), input, permissions.write_files);
  // A placeholder so that output exists before the job runs; it is either overwritten by the job's
  // result or left behind by a return from a catch.
  Result<FileToolOutput> output = fail("");
  try {
    // Any exception from the job is turned into an Err text here, so none reaches the run loop.
    output = job();
  } catch (const std::exception& e) {
    // A job that stopped on an internal fault: no event, only its description.
    return ToolOutcome::err(fmt::format("文件工具异常结束：{}", e.what()));
  } catch (...) {
    return ToolOutcome::err("文件工具异常结束");
  }
  // An ordinary failure is recorded as a file event titled with the tool name and carrying the
  // error text, and the same text becomes the tool_result.
  if (!output) {
    std::string text = error_text(output.error());
    record_run_event(ctx, task_id, "file", fmt::format("{} 失败", name), text);
    return ToolOutcome::err(std::move(text));
  }
  // On success the timeline gets the job's own event message with no detail, while the model gets
  // the result text.
  record_run_event(ctx, task_id, "file", output->event_message, std::nullopt);
  return ToolOutcome::ok(std::move(output->result));
}

ToolOutcome run_shell_call(const AppState& ctx, const std::string& task_id,
                           const std::filesystem::path& workspace,
                           const std::filesystem::path* project, const RolePermissions& permissions,
                           const nlohmann::json& input, std::stop_token stop) {
  // Maps the approval wait's three outcomes onto the shell tool's three; the return after the
  // switch also covers any value the switch does not name.
  const auto approve = [&](const ShellApprovalRequest& request) {
    switch (await_approval(ctx, task_id, request.title, request.operation, request.risk,
                           request.impact, stop)) {
      case ApprovalOutcome::Approved:
        return ShellApproval::Approved;
      case ApprovalOutcome::Rejected:
        return ShellApproval::Rejected;
      case ApprovalOutcome::Expired:
        break;
    }
    return ShellApproval::Expired;
  };
  // Forwards events from run_shell to the task's timeline under whatever kind run_shell chooses.
  const auto record = [&](std::string_view kind, std::string_view message,
                          const std::optional<std::string>& detail) {
    record_run_event(ctx, task_id, kind, message, detail);
  };
  // `approve` reads `stop` when called from inside run_shell, so the token is
  // copied here, never moved out from under it.
  auto confinement = task_shell_confinement(ctx.data_dir, task_id, workspace,
                                           project != nullptr ? *project : std::filesystem::path());
  // The box lets a command write where the workspace's path led when it was
  // planned: in direct mode that must be the project's own folder.
  if (project != nullptr && confinement && !confinement->folders.empty() &&
      normalize_path(*project) == normalize_path(workspace) &&
      confinement->folders.front() != normalize_path(workspace)) {
    // Reached only when the project is the workspace itself but the confinement's first writable
    // folder no longer matches it; the command is refused rather than run with write access to the
    // old location.
    return ToolOutcome::err(error_text(project_path_moved(*project)));
  }
  // Without a project, an empty path went to the confinement and nullptr is passed on as the
  // project.
  return run_shell(input, permissions.shell, workspace, confinement, approve, record, stop,
                   kShellTimeout, project);
}

ToolOutcome dispatch_tool(const AppState& ctx, const std::string& task_id,
                          const std::filesystem::path& workspace,
                          const std::filesystem::path* project, std::string_view name,
                          const RolePermissions& permissions, const nlohmann::json& input,
                          std::stop_token stop) {
  // A linear scan over the five file tool names; the first match wins.
  for (std::string_view file_tool : kFileTools) {
    if (name == file_tool) {
      return run_file_tool_call(ctx, task_id, workspace, project, name, permissions, input);
    }
  }
  if (name == "run_shell") {
    return run_shell_call(ctx, task_id, workspace, project, permissions, input, std::move(stop));
  }
  if (name == "http_request") {
    // The HTTP tool gets the permissions and stop token but neither the workspace nor the project.
    return http_request(ctx, task_id, permissions, input, std::move(stop));
  }
  // Unknown names are answered with an Err text, never an exception.
  return ToolOutcome::err(fmt::format("未知工具：{}", name));
}

}  // namespace

ToolOutcome execute_tool(const AppState& ctx, const std::string& task_id,
                         const std::filesystem::path& workspace, std::string_view name,
                         const RolePermissions& permissions, const nlohmann::json& input,
                         std::stop_token stop) {
  // No project: the file tools and the shell run see only the workspace.
  return dispatch_tool(ctx, task_id, workspace, nullptr, name, permissions, input, std::move(stop));
}

ToolOutcome execute_tool(const AppState& ctx, const std::string& task_id,
                         const std::filesystem::path& workspace,
                         const std::filesystem::path& project, std::string_view name,
                         const RolePermissions& permissions, const nlohmann::json& input,
                         std::stop_token stop) {
  // The project is passed by address; dispatch_tool and its callees only read it during this call.
  return dispatch_tool(ctx, task_id, workspace, &project, name, permissions, input,
                       std::move(stop));
}

}  // namespace korvale
