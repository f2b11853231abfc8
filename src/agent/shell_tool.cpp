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

// Where a task's read-only .git paths are recorded: in its task folder, which
// no boxed command can write.
constexpr const char* kGitRecordName = "box-read-only";

// Signs in a command's output that the box may have refused it something:
// a read-only file system or a denied permission, no network or name
// look-up, no display or bus.
constexpr const char* kRefusalSigns[] = {"Read-only file system",
                                         "Permission denied",
                                         "Operation not permitted",
                                         "EROFS",
                                         "EACCES",
                                         "EPERM",
                                         "Network is unreachable",
                                         "ENETUNREACH",
                                         "Temporary failure in name resolution",
                                         "Name or service not known",
                                         "No address associated with hostname",
                                         "Could not resolve host",
                                         "EAI_AGAIN",
                                         "ENOTFOUND",
                                         "cannot open display",
                                         "Cannot autolaunch D-Bus"};

// The path with every link resolved when it lies inside `root` (itself
// resolved); none when it does not exist or leads elsewhere.
std::optional<fs::path> real_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec || !path_within(real, root)) return std::nullopt;
  return real;
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return trim_unicode(line);
}

// Every .git in the workspace `root` (resolved) at any depth, outside the
// dependency folders: a folder as it is, a link's folder and a `gitdir:`
// file with the folder it names and that one's common folder, each only
// where it lies inside the workspace.
std::vector<fs::path> find_git_paths(const fs::path& root) {
  std::vector<fs::path> paths;
  const auto add_folder = [&](const fs::path& path) {
    std::error_code ec;
    auto real = real_inside(path, root);
    if (!real || !fs::is_directory(*real, ec)) return false;
    if (std::find(paths.begin(), paths.end(), *real) == paths.end()) paths.push_back(*real);
    return true;
  };
  const auto add_git = [&](const fs::path& dot_git, fs::file_type type) {
    if (type == fs::file_type::directory || type == fs::file_type::symlink) {
      add_folder(dot_git);
      return;
    }
    if (type != fs::file_type::regular) return;
    paths.push_back(dot_git);
    const std::string target = first_line(dot_git);
    if (!target.starts_with("gitdir:")) return;
    const fs::path git_dir = dot_git.parent_path() / trim_unicode(target.substr(7));
    if (!add_folder(git_dir)) return;
    if (const std::string common = first_line(git_dir / "commondir"); !common.empty()) {
      add_folder(git_dir / common);
    }
  };
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    const fs::file_type type = it->symlink_status(type_ec).type();
    if (type_ec) continue;
    if (name == ".git") {
      add_git(it->path(), type);
      if (type == fs::file_type::directory) it.disable_recursion_pending();
    } else if (type == fs::file_type::directory &&
               std::find(kLinkedDependencyDirs.begin(), kLinkedDependencyDirs.end(), name) !=
                   kLinkedDependencyDirs.end()) {
      it.disable_recursion_pending();
    }
  }
  return paths;
}

// The .git paths recorded for the task in `task_folder`, recording them from
// `root` first when none are.
std::vector<fs::path> recorded_git_paths(const fs::path& task_folder, const fs::path& root) {
  const fs::path record = task_folder / kGitRecordName;
  std::vector<fs::path> paths;
  if (std::ifstream in(record, std::ios::binary); in) {
    for (std::string path; std::getline(in, path, '\0');) paths.emplace_back(path);
    return paths;
  }
  paths = find_git_paths(root);
  std::error_code ec;
  fs::create_directories(task_folder, ec);
  const fs::path partial = task_folder / (std::string(kGitRecordName) + ".partial");
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    for (const fs::path& path : paths) out << path.native() << '\0';
    if (!out.flush()) return paths;
  }
  fs::rename(partial, record, ec);
  return paths;
}

// The project's own dependency folders below `root` (resolved): a folder, or
// a link to one inside `root`.
std::vector<fs::path> dependency_folders(const fs::path& root) {
  std::vector<fs::path> folders;
  for (std::string_view name : kLinkedDependencyDirs) {
    std::error_code ec;
    const auto real = real_inside(root / name, root);
    if (real && *real != root && fs::is_directory(*real, ec)) folders.push_back(*real);
  }
  return folders;
}

// The data folder's entries other than the task's own folder and those that
// hold one of `kept` (a project kept in the data folder).
std::vector<fs::path> other_data(const fs::path& data_dir, std::string_view task_id,
                                 const std::vector<fs::path>& kept) {
  std::vector<fs::path> others;
  const auto add = [&](const fs::path& entry) {
    const fs::path real = resolved(entry);
    if (std::none_of(kept.begin(), kept.end(),
                     [&](const fs::path& k) { return path_within(k, real); })) {
      others.push_back(entry);
    }
  };
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() != "tasks") add(it->path());
  }
  ec.clear();
  for (fs::directory_iterator it(data_dir / "tasks", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() != task_id) add(it->path());
  }
  return others;
}

}  // namespace

std::optional<ShellConfinement> task_shell_confinement(const fs::path& data_dir,
                                                       std::string_view task_id,
                                                       const fs::path& workspace,
                                                       const fs::path& project) {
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
  plan->var_temp_dir = *folder / "var-tmp";
  const fs::path root = resolved(workspace);
  const bool direct = root != resolved(*folder / "workspace");
  if (direct) {
    plan->layered = dependency_folders(root);
    // Recorded once, then checked again at each use: a parent swapped for a
    // link since leads elsewhere.
    for (const fs::path& path : recorded_git_paths(*folder, root)) {
      if (auto real = real_inside(path, root)) plan->read_only.push_back(*real);
    }
  } else if (!project.empty()) {
    // The workspace links to the project's folders; the links are the task's
    // to change, the project's folders are what it was given.
    plan->layered = dependency_folders(resolved(project));
  }
  std::vector<fs::path> kept = {root};
  if (!project.empty()) kept.push_back(resolved(project));
  plan->hidden = other_data(data_dir, task_id, kept);
  return plan;
}

namespace {

// Takes the helper's lines on discarded layers out of `text`; the folders
// they name, as the workspace names them.
std::vector<std::string> take_discarded(std::string& text, const ShellConfinement& confinement,
                                        const fs::path& workspace) {
  std::vector<std::string> names;
  const fs::path root = resolved(workspace);
  for (const fs::path& folder : confinement.layered) {
    const std::string mark = std::string(kDiscardedLayerMark) + folder.string() + "\n";
    const std::size_t at = text.find(mark);
    if (at == std::string::npos) continue;
    text.erase(at, mark.size());
    names.push_back(path_within(folder, root) ? folder.lexically_relative(root).string()
                                              : folder.filename().string());
  }
  // Standard error held nothing else.
  constexpr std::string_view kEmptyStderr = "\n[stderr]\n";
  if (!names.empty() && text.ends_with(kEmptyStderr)) {
    text.resize(text.size() - kEmptyStderr.size());
  }
  return names;
}

bool shows_refusal(std::string_view text) {
  return std::any_of(std::begin(kRefusalSigns), std::end(kRefusalSigns),
                     [&](const char* sign) { return text.find(sign) != std::string_view::npos; });
}

}  // namespace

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
    for (const fs::path& folder :
         {confinement->temp_dir, confinement->var_temp_dir, confinement->cache_dir}) {
      if (folder.empty()) continue;
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return start_failed(Error(ec.message()));
    }
    box = {confinement->folders,  confinement->read_only,    confinement->layered,
           confinement->temp_dir, confinement->var_temp_dir, confinement->hidden};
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
  std::vector<std::string> discarded;
  if (confinement != nullptr) discarded = take_discarded(text, *confinement, workspace);
  record("shell", "命令结束（退出码 " + exit_text + "）", truncate_middle(text, kShellEventLimit));
  std::string reply = "退出码：" + exit_text + "\n" + text;
  const auto add_line = [&reply](std::string_view line) {
    if (!reply.ends_with('\n')) reply += '\n';
    reply += line;
  };
  if (!discarded.empty()) {
    std::string names;
    for (const std::string& name : discarded) names += (names.empty() ? "" : "、") + name;
    std::string note = kShellDiscardedNote;
    note.replace(note.find("{}"), 2, names);
    add_line(note);
  }
  if (confinement != nullptr && shows_refusal(text)) add_line(kShellConfinedNote);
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
