#include "agent/shell_tool.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "agent/risk_policy.h"
#include "agent/truncate.h"
#include "common/error.h"
#include "common/text.h"

namespace korvale {

namespace {}  // namespace

CaptureLimits shell_capture_limits(std::size_t limit) {
  // Head and tail together hold `limit` characters, so a stream that lost
  // anything is longer than the limit and the whole text is surely cut; the
  // head covers the kept first two thirds, the tail the kept last third.
  const std::size_t head = 2 * limit / 3;
  return {head, limit - head};
}

std::string shell_output_text(const BoundedText& out, const BoundedText& err, std::size_t limit) {
  std::vector<TextPiece> pieces;
  append_pieces(pieces, out);
  if (err.has_non_white_space()) {
    pieces.push_back({"\n[stderr]\n", 10});
    append_pieces(pieces, err);
  }
  return cut_middle(pieces, limit);
}

std::expected<ShellCall, std::string> check_shell_call(const nlohmann::json& input,
                                                       std::string_view shell_permission,
                                                       const std::filesystem::path& workspace) {
  std::string command;
  if (input.is_object()) {
    const auto it = input.find("command");
    if (it != input.end() && it->is_string()) {
      command = trim_unicode(it->get_ref<const std::string&>());
    }
  }
  if (command.empty()) return std::unexpected("缺少参数 command");

  ShellCall call;
  call.risk = classify_shell_risk(command);
  if (shell_permission == "disabled") return std::unexpected("当前角色禁用了 Shell 命令");
  // Any permission text other than the three known ones acts as "auto-low-risk".
  const bool ask = shell_permission == "approval-all" || call.risk != "low";
  if (ask) {
    call.approval = ShellApprovalRequest{
        call.risk == "high" ? "执行高风险命令" : "执行 Shell 命令",
        command,
        call.risk,
        "在工作区 " + workspace.string() + " 中执行；命令可能修改文件或访问网络",
    };
  }
  call.command = std::move(command);
  return call;
}

ToolOutcome run_shell_command(const std::string& command, const std::filesystem::path& workspace,
                              const ShellEventRecorder& record, std::stop_token stop,
                              std::chrono::milliseconds timeout) {
  record("shell", "执行命令", command);

  auto child = ShellProcess::start(command, workspace);
  if (!child) {
    return {ToolOutcome::Kind::Err, error_text(std::move(child.error()).context("无法启动命令"))};
  }
  auto result = child->wait(timeout, shell_capture_limits(kShellOutputLimit), stop);
  if (!result) return {ToolOutcome::Kind::Err, error_text(result.error())};

  std::string text;
  std::string exit_text = "无";
  switch (result->end) {
    case ProcessEnd::Cancelled:
      return {ToolOutcome::Kind::Paused, {}};
    case ProcessEnd::TimedOut:
      text = truncate_middle(
          "命令超过 " + std::to_string(std::chrono::ceil<std::chrono::seconds>(timeout).count()) +
              " 秒未结束，已终止",
          kShellOutputLimit);
      break;
    case ProcessEnd::Exited:
      text = shell_output_text(result->out, result->err, kShellOutputLimit);
      if (result->exit_code) exit_text = std::to_string(*result->exit_code);
      break;
  }
  record("shell", "命令结束（退出码 " + exit_text + "）", truncate_middle(text, kShellEventLimit));
  return {ToolOutcome::Kind::Ok, "退出码：" + exit_text + "\n" + text};
}

ToolOutcome run_shell(const nlohmann::json& input, std::string_view shell_permission,
                      const std::filesystem::path& workspace,
                      const std::function<ShellApproval(const ShellApprovalRequest&)>& approve,
                      const ShellEventRecorder& record, std::stop_token stop,
                      std::chrono::milliseconds timeout) {
  auto call = check_shell_call(input, shell_permission, workspace);
  if (!call) return {ToolOutcome::Kind::Err, std::move(call.error())};
  if (call->approval) {
    switch (approve(*call->approval)) {
      case ShellApproval::Approved:
        break;
      case ShellApproval::Rejected:
        return {ToolOutcome::Kind::Err, kShellRejectedText};
      case ShellApproval::Expired:
        return {ToolOutcome::Kind::Paused, {}};
    }
  }
  return run_shell_command(call->command, workspace, record, std::move(stop), timeout);
}

}  // namespace korvale
