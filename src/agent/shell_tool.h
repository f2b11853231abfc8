#pragma once
// The `run_shell` tool: checks a call, says whether it needs the user's
// approval, runs the command in the task's workspace and turns its output into
// the tool result and run events.
//
// The executor drives it as check_shell_call → (approval when asked for) →
// run_shell_command, or through run_shell with the approval as a call-back.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tool_outcome.h"
#include "platform/process.h"

namespace korvale {

inline constexpr std::chrono::seconds kShellTimeout{300};
// Characters of output that reach the model, and the run event.
inline constexpr std::size_t kShellOutputLimit = 30000;
inline constexpr std::size_t kShellEventLimit = 4000;

inline constexpr const char* kShellRejectedText =
    "用户拒绝执行该命令。请调整方案，或说明为什么需要它。";

// What to put before the user when the command needs approval.
struct ShellApprovalRequest {
  std::string title;
  std::string operation;
  std::string risk;
  std::string impact;

  bool operator==(const ShellApprovalRequest&) const = default;
};

// The user's answer, as the approval wait gives it.
enum class ShellApproval { Approved, Rejected, Expired };

// A call that passed the checks.
struct ShellCall {
  std::string command;  // trimmed
  std::string risk;     // "low", "medium" or "high"
  std::optional<ShellApprovalRequest> approval;
};

// Records one run event: kind, message and optional detail.
using ShellEventRecorder = std::function<void(std::string_view kind, std::string_view message,
                                              const std::optional<std::string>& detail)>;

// Reads `command` from the tool input, rates it and decides on approval under
// the role's shell permission. The error is the tool's error text
// ("缺少参数 command" or "当前角色禁用了 Shell 命令"); nothing is recorded.
[[nodiscard]] std::expected<ShellCall, std::string> check_shell_call(
    const nlohmann::json& input, std::string_view shell_permission,
    const std::filesystem::path& workspace);

// Runs an approved (or unrestricted) command in `workspace`: records
// "执行命令", waits at most `timeout`, records "命令结束（退出码 {}）" and gives
// "退出码：{}\n{}". A stop request kills the command and gives Paused.
[[nodiscard]] ToolOutcome run_shell_command(const std::string& command,
                                            const std::filesystem::path& workspace,
                                            const ShellEventRecorder& record, std::stop_token stop,
                                            std::chrono::milliseconds timeout = kShellTimeout);

// The whole `run_shell` branch: check, ask through `approve` when needed,
// then run.
[[nodiscard]] ToolOutcome run_shell(
    const nlohmann::json& input, std::string_view shell_permission,
    const std::filesystem::path& workspace,
    const std::function<ShellApproval(const ShellApprovalRequest&)>& approve,
    const ShellEventRecorder& record, std::stop_token stop,
    std::chrono::milliseconds timeout = kShellTimeout);

// The output text of a finished command cut to `limit` characters: standard
// output, then "\n[stderr]\n" and standard error when that holds more than
// white space, cut in the middle as `truncate_middle` would cut the whole
// text. The streams must have been captured with `shell_capture_limits(limit)`.
[[nodiscard]] std::string shell_output_text(const BoundedText& out, const BoundedText& err,
                                            std::size_t limit);

// Per-stream capture bounds that let `shell_output_text` cut exactly.
[[nodiscard]] CaptureLimits shell_capture_limits(std::size_t limit);

}  // namespace korvale
