#include "agent/shell_tool.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <vector>

#include "agent/risk_policy.h"
#include "agent/truncate.h"
#include "common/error.h"
#include "common/path_within.h"
#include "common/text.h"
#include "platform/box.h"
#include "platform/folders.h"
#include "workspace/paths.h"
#include "workspace/project_path.h"

namespace korvale {

namespace {

namespace fs = std::filesystem;

// The cache variables pointed at a folder of the task's own, each at a folder
// of its name within it; XDG_CACHE_HOME points at the folder itself.
constexpr const char* kTaskCacheVariables[] = {
    "GOCACHE",       "CCACHE_DIR",        "PRE_COMMIT_HOME", "npm_config_cache",
    "PIP_CACHE_DIR", "YARN_CACHE_FOLDER", "SCCACHE_DIR"};

// The path with its links resolved as far as it exists, normalised.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return normalize_path(ec ? path : real);
}

}  // namespace

std::optional<ShellConfinement> plan_shell_confinement(
    const fs::path& workspace, const fs::path& temp_dir,
    const std::vector<fs::path>& shared_folders, const std::vector<fs::path>& protected_folders) {
  std::vector<fs::path> guarded;
  for (const fs::path& folder : protected_folders) guarded.push_back(resolved(folder));
  const auto holds_guarded = [&](const fs::path& folder) {
    return std::any_of(guarded.begin(), guarded.end(),
                       [&](const fs::path& g) { return path_within(g, folder); });
  };
  ShellConfinement plan;
  plan.temp_dir = temp_dir;
  const fs::path real_workspace = resolved(workspace);
  if (holds_guarded(real_workspace)) return std::nullopt;
  plan.folders.push_back(real_workspace);
  std::vector<fs::path> others = {temp_dir};
  others.insert(others.end(), shared_folders.begin(), shared_folders.end());
  for (const fs::path& folder : others) {
    const fs::path real = resolved(folder);
    if (!holds_guarded(real)) plan.folders.push_back(real);
  }
  return plan;
}

namespace {

// A direct-mode project's .git and, for a `gitdir:` file, the folder it names
// and that folder's common one.
std::vector<fs::path> git_paths(const fs::path& workspace) {
  const fs::path dot_git = workspace / ".git";
  std::error_code ec;
  const auto status = fs::symlink_status(dot_git, ec);
  if (ec) return {};
  std::vector<fs::path> paths = {resolved(dot_git)};
  if (status.type() != fs::file_type::regular) return paths;
  const auto read_line = [](const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return trim_unicode(line);
  };
  std::string target = read_line(dot_git);
  if (!target.starts_with("gitdir:")) return paths;
  const fs::path git_dir = resolved(workspace / trim_unicode(target.substr(7)));
  paths.push_back(git_dir);
  if (const std::string common = read_line(git_dir / "commondir"); !common.empty()) {
    paths.push_back(resolved(git_dir / common));
  }
  return paths;
}

}  // namespace

std::optional<ShellConfinement> task_shell_confinement(const fs::path& data_dir,
                                                       std::string_view task_id,
                                                       const fs::path& workspace) {
  if (!box_available()) return std::nullopt;
  const auto folder = task_dir(data_dir, task_id);
  if (!folder) return std::nullopt;
  std::vector<fs::path> guarded = {data_dir};
  for (auto found : {home_dir(), config_home(), keyring_dir()}) {
    if (found) guarded.push_back(*found);
  }
  auto plan = plan_shell_confinement(workspace, *folder / "tmp", {*folder / "cache"}, guarded);
  if (!plan) return std::nullopt;
  plan->cache_dir = *folder / "cache";
  const bool direct = resolved(workspace) != resolved(*folder / "workspace");
  for (std::string_view name : kLinkedDependencyDirs) {
    const fs::path dependency = workspace / name;
    std::error_code ec;
    const auto status = fs::symlink_status(dependency, ec);
    if (ec) continue;
    // An isolated workspace links the project's folders; a direct-mode
    // project has its own.
    const bool layered = status.type() == fs::file_type::symlink
                             ? fs::is_directory(dependency, ec)
                             : direct && status.type() == fs::file_type::directory;
    if (layered) plan->layered.push_back(resolved(dependency));
  }
  if (direct) plan->read_only = git_paths(workspace);
  return plan;
}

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
                                                       const std::filesystem::path& workspace,
                                                       bool can_confine) {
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
  // `input` is an object here: it held the command.
  if (const auto it = input.find("unconfined"); it != input.end()) {
    if (!it->is_boolean()) return std::unexpected(kShellUnconfinedTypeText);
    call.unconfined = it->get<bool>();
  }
  // Any permission text other than the three known ones acts as "auto-low-risk".
  // What runs without approval runs confined; where it cannot be, or where the
  // model asks to leave the confinement, the user decides.
  const bool ask =
      shell_permission == "approval-all" || call.risk != "low" || !can_confine || call.unconfined;
  if (ask) {
    call.approval = ShellApprovalRequest{
        call.risk == "high" ? "执行高风险命令" : "执行 Shell 命令",
        command,
        call.risk,
        call.unconfined ? "在受限环境之外、以你的全部权限在工作区 " + workspace.string() +
                              " 中执行；命令可能修改任何文件或访问网络"
                        : "在工作区 " + workspace.string() + " 中执行；命令可能修改文件或访问网络",
    };
  }
  call.command = std::move(command);
  return call;
}

ToolOutcome run_shell_command(const std::string& command, const std::filesystem::path& workspace,
                              const ShellEventRecorder& record, std::stop_token stop,
                              std::chrono::milliseconds timeout,
                              const ShellConfinement* confinement) {
  record("shell", "执行命令", command);

  const auto start_failed = [](Error error) {
    return ToolOutcome{ToolOutcome::Kind::Err,
                       error_text(std::move(error).context("无法启动命令"))};
  };
  ShellLaunch launch;
  BoxPlan box;
  if (confinement != nullptr) {
    for (const fs::path& folder : {confinement->temp_dir, confinement->cache_dir}) {
      if (folder.empty()) continue;
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return start_failed(Error(ec.message()));
    }
    box = {confinement->folders, confinement->read_only, confinement->layered};
    launch.box = &box;
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
      launch.env.emplace_back(name, confinement->temp_dir.string());
    }
    // Caches that hold built code would run it later outside the box.
    if (!confinement->cache_dir.empty()) {
      for (const char* name : kTaskCacheVariables) {
        launch.env.emplace_back(name, (confinement->cache_dir / name).string());
      }
      launch.env.emplace_back("XDG_CACHE_HOME", confinement->cache_dir.string());
    }
  }
  auto child = ShellProcess::start(command, workspace, launch);
  if (!child) return start_failed(std::move(child.error()));
  auto result = child->wait(timeout, shell_capture_limits(kShellOutputLimit), stop);
  if (!result) return {ToolOutcome::Kind::Err, error_text(result.error())};

  std::string text;
  std::string exit_text = "无";
  bool failed = false;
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
      failed = result->exit_code != 0;
      break;
  }
  record("shell", "命令结束（退出码 " + exit_text + "）", truncate_middle(text, kShellEventLimit));
  std::string reply = "退出码：" + exit_text + "\n" + text;
  if (confinement != nullptr && failed) {
    if (!reply.ends_with('\n')) reply += '\n';
    reply += kShellConfinedNote;
  }
  return {ToolOutcome::Kind::Ok, std::move(reply)};
}

ToolOutcome run_shell(const nlohmann::json& input, std::string_view shell_permission,
                      const std::filesystem::path& workspace,
                      const std::optional<ShellConfinement>& confinement,
                      const std::function<ShellApproval(const ShellApprovalRequest&)>& approve,
                      const ShellEventRecorder& record, std::stop_token stop,
                      std::chrono::milliseconds timeout, const fs::path* project) {
  auto call = check_shell_call(input, shell_permission, workspace, confinement.has_value());
  if (!call) return {ToolOutcome::Kind::Err, std::move(call.error())};
  // The answer may take a while, and the project's path can change meanwhile.
  const auto moved = [&]() -> std::optional<ToolOutcome> {
    if (project == nullptr) return std::nullopt;
    auto placed = check_project_path(*project);
    if (placed) return std::nullopt;
    return ToolOutcome{ToolOutcome::Kind::Err, error_text(placed.error())};
  };
  if (auto refused = moved()) return std::move(*refused);
  if (!call->approval) {
    // A call needs no approval only where it can run confined.
    return run_shell_command(call->command, workspace, record, std::move(stop), timeout,
                             &*confinement);
  }
  switch (approve(*call->approval)) {
    case ShellApproval::Approved:
      if (auto refused = moved()) return std::move(*refused);
      // The user saw the command (and, when it asked to be unconfined, that it
      // leaves the confinement): it runs with the user's rights.
      return run_shell_command(call->command, workspace, record, std::move(stop), timeout);
    case ShellApproval::Rejected:
      return {ToolOutcome::Kind::Err, kShellRejectedText};
    case ShellApproval::Expired:
      break;
  }
  return {ToolOutcome::Kind::Paused, {}};
}

}  // namespace korvale
