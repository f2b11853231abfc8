#pragma once
// The `run_shell` tool: checks a call, says whether it needs the user's
// approval, runs the command in the task's workspace and turns its output into
// the tool result and run events.
//
// The executor drives it as check_shell_call → (approval when asked for) →
// run_shell_command, or through run_shell with the approval as a call-back.
// A command that runs without the user's approval runs in a box (see
// platform/box.h): it may write only below its workspace and the temporary
// and cache folders of the task's own (see ShellConfinement).

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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

// Added as the last line of the result of a confined command whose output
// shows a refusal the box may have caused (a read-only file system, a denied
// permission, a network or name look-up failure, no display or bus): what the
// box refuses, and how to ask instead, so the model asks only when the box
// was the cause.
inline constexpr const char* kShellConfinedNote =
    "该命令未经审批，在受限环境中执行：只能写入工作区和任务的临时文件夹（含 /tmp），"
    "网络仅限环境内的回环地址，对依赖文件夹的修改不会保留，也无法访问用户的会话。"
    "仅当命令因此失败时，才将参数 unconfined 设为 true 再次调用 run_shell，"
    "请求用户审批后在受限环境之外执行。";

// Added to the result of a confined command that changed a dependency folder
// of a private layer: those changes are gone. `{}` is the folder, or the
// folders joined by "、", as the workspace names them.
inline constexpr const char* kShellDiscardedNote =
    "该命令对 {} 的修改已在命令结束时丢弃（受限环境中依赖文件夹的修改不会保留）；"
    "如需保留，请将参数 unconfined 设为 true 再次调用 run_shell，请求用户审批后执行。";

// The error for an `unconfined` input that is not a JSON boolean.
inline constexpr const char* kShellUnconfinedTypeText = "unconfined 必须是 true 或 false";

// Where a command that runs without the user's approval may write.
struct ShellConfinement {
  // The task's own temporary folder (TMPDIR, TMP and TEMP point at it, and
  // the command sees it at /tmp); created when a command runs.
  std::filesystem::path temp_dir;
  // Every folder below which it may write, the workspace first.
  std::vector<std::filesystem::path> folders;
  // The task's own cache folder (XDG_CACHE_HOME, GOCACHE and the like point
  // at it); none keeps the user's variables. Created when a command runs.
  std::filesystem::path cache_dir = {};
  // Paths within those folders that stay read-only: a project's .git.
  std::vector<std::filesystem::path> read_only = {};
  // Dependency folders a command changes only in a private layer, discarded
  // when it ends.
  std::vector<std::filesystem::path> layered = {};
  // The task's own folder the command sees at /var/tmp; none gives each
  // command an empty one. Created when a command runs.
  std::filesystem::path var_temp_dir = {};
  // Paths hidden from the command besides those the box always hides: the
  // data folder's entries but the task's own folder.
  std::vector<std::filesystem::path> hidden = {};

  bool operator==(const ShellConfinement&) const = default;
};

// Plans the confinement of commands run in `workspace`: the workspace,
// `temp_dir` and each of `shared_folders`, leaving out every one that holds
// (is or lies above) one of `protected_folders`, since no rule can carve a
// folder out of an allowed one. None when the workspace itself holds one: a
// command there must be approved. Paths are compared with their links
// resolved.
[[nodiscard]] std::optional<ShellConfinement> plan_shell_confinement(
    const std::filesystem::path& workspace, const std::filesystem::path& temp_dir,
    const std::vector<std::filesystem::path>& shared_folders,
    const std::vector<std::filesystem::path>& protected_folders);

// The confinement of the task `task_id`'s commands: its temporary and cache
// folders are `tmp` and `cache` in its task folder (the temporary one is also
// the command's /tmp, and `var-tmp` its /var/tmp); the project's own dependency folders are
// layered (in an isolated task, those of `project` the workspace links to);
// in a direct-mode project every .git at any depth outside the dependency
// folders (a folder, or a `gitdir:` file and the folders it names) stays
// read-only; the data folder's other entries are hidden; the data folder, the
// home, config and keyring folders are protected.
//
// Nothing bound back comes from what a boxed command may have made or
// re-pointed: the .git paths are recorded in the task folder, out of the
// box's reach, the first time (before any boxed command of the task ran),
// and every path is taken with its links resolved and kept only where it lies
// inside the workspace (a layered folder of an isolated task: inside the
// project). None when no box can be made here (box_available) or the
// workspace holds a protected folder: then every command needs approval.
[[nodiscard]] std::optional<ShellConfinement> task_shell_confinement(
    const std::filesystem::path& data_dir, std::string_view task_id,
    const std::filesystem::path& workspace, const std::filesystem::path& project);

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
  // The model asked to run the command outside the confinement: it is always
  // asked about, and runs with the user's rights once approved.
  bool unconfined = false;
  std::optional<ShellApprovalRequest> approval;
};

// Records one run event: kind, message and optional detail.
using ShellEventRecorder = std::function<void(std::string_view kind, std::string_view message,
                                              const std::optional<std::string>& detail)>;

// Reads `command` and the optional boolean `unconfined` from the tool input,
// rates the command and decides on approval under the role's shell
// permission; a command that could not run confined (`can_confine` false) or
// that asks to run unconfined always needs approval. The error is the tool's
// error text ("缺少参数 command", "当前角色禁用了 Shell 命令" or
// kShellUnconfinedTypeText); nothing is recorded.
[[nodiscard]] std::expected<ShellCall, std::string> check_shell_call(
    const nlohmann::json& input, std::string_view shell_permission,
    const std::filesystem::path& workspace, bool can_confine);

// Runs a command in `workspace`: records "执行命令", waits at most `timeout`,
// records "命令结束（退出码 {}）" and gives "退出码：{}\n{}". A stop request
// kills the command and gives Paused. With `confinement` the command runs in
// a box that allows what it names; kShellDiscardedNote follows the output
// when it changed a layered folder, and kShellConfinedNote when the output
// shows a refusal the box may have caused.
[[nodiscard]] ToolOutcome run_shell_command(const std::string& command,
                                            const std::filesystem::path& workspace,
                                            const ShellEventRecorder& record, std::stop_token stop,
                                            std::chrono::milliseconds timeout = kShellTimeout,
                                            const ShellConfinement* confinement = nullptr);

// The whole `run_shell` branch: check, ask through `approve` when needed and
// run the approved command as it is; a command that needs no approval runs
// under `confinement` (none: every command needs approval). With `project`
// (the folder the workspace belongs to), a command is refused while the
// project's path leads elsewhere than when it was added (check_project_path),
// looked at before the user is asked and again right before it starts.
[[nodiscard]] ToolOutcome run_shell(
    const nlohmann::json& input, std::string_view shell_permission,
    const std::filesystem::path& workspace, const std::optional<ShellConfinement>& confinement,
    const std::function<ShellApproval(const ShellApprovalRequest&)>& approve,
    const ShellEventRecorder& record, std::stop_token stop,
    std::chrono::milliseconds timeout = kShellTimeout,
    const std::filesystem::path* project = nullptr);

// The output text of a finished command cut to `limit` characters: standard
// output, then "\n[stderr]\n" and standard error when that holds more than
// white space, cut in the middle as `truncate_middle` would cut the whole
// text. The streams must have been captured with `shell_capture_limits(limit)`.
[[nodiscard]] std::string shell_output_text(const BoundedText& out, const BoundedText& err,
                                            std::size_t limit);

// Per-stream capture bounds that let `shell_output_text` cut exactly.
[[nodiscard]] CaptureLimits shell_capture_limits(std::size_t limit);

}  // namespace korvale
