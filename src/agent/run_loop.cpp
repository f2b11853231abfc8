/*
 * Drives one run of a task against the model. start_run reads the task's records and token,
 * prepares the workspace when the task has none, marks the task running, renders the system prompt
 * and loads the stored conversation; agent_run_loop then repeats request, record, save and tool
 * phase on that state. Each step re-reads the task, so a model or effort changed during a run
 * applies to the next request. The conversation is saved after every message it gains, so a later
 * run resumes from the store. Every way out of the loop is returned as a RunOutcome for the runner
 * to record.
 */
#include "agent/run_loop.h"

#include <fmt/format.h>
#include <exception>

#include "agent/conversation.h"
#include "agent/messages_api.h"
#include "agent/run_events.h"
#include "agent/system_prompt.h"
#include "agent/tool_definitions.h"
#include "agent/tool_executor.h"
#include "common/text.h"
#include "db/project_store.h"
#include "db/provider_store.h"
#include "db/role_store.h"
#include "db/task_store.h"
#include "lib/logger.h"
#include "secrets/provider_token.h"
#include "workspace/paths.h"
#include "workspace/task_folder.h"

namespace korvale {

using nlohmann::json;

namespace {

// Used for all three ways a user pause is seen: before a step, during the request, and during a
// tool.
constexpr const char* kPausedByUser = "任务已暂停";

// The records and settings a run fixes at its start.
struct RunSetup {
  Provider provider;
  // The provider's token, read once at the start; a change made during the run is not seen until
  // the next run.
  std::string token;
  RolePermissions permissions;
  std::string workspace;
  std::string project_path;  // where the workspace was prepared from
  std::string system_prompt;
  // Built from the role's permissions, so the model is offered only the tools the role allows.
  json tools;
  // Grows by one assistant message and, after tools, one user message per step; each addition is
  // saved at once.
  json conversation;
};

// Prepares the task's workspace when it has none yet and returns its path.
Result<std::string> ensure_workspace(const AppState& ctx, const Task& task,
                                     const Project& project) {
  // The stored path is returned without a check; start_run checks that the folder still exists.
  if (task.workspace_path) return *task.workspace_path;

  set_task_status(ctx, task.id, "preparing");
  record_run_event(ctx, task.id, "status", "正在准备工作区", std::nullopt);
  auto folder = task_dir(ctx.data_dir, task.id);
  if (!folder) return fail(std::move(folder.error()));
  // Any mode other than "direct" counts as isolated, an empty or unknown mode included.
  const bool isolated = task.workspace_mode != "direct";

  // Without a stored path nothing has run in the folder yet: what a killed
  // preparation finished is set aside, never reused or deleted, and the copies
  // start again from the project as it is now.
  auto kept = set_aside_unprepared_task_dir(*folder);
  if (!kept) return fail(std::move(kept.error()));
  if (*kept) {
    log_warn(kAgentLogTarget,
             fmt::format("kept {}: task {} is prepared again, its workspace was never stored",
                         escape_for_log((*kept)->native()), task.id));
  }

  // The preparation runs to its end whatever happens to the run meanwhile; an
  // unexpected failure inside it must still end the run cleanly.
  Result<std::filesystem::path> prepared = fail("工作区准备任务意外中止");
  try {
    prepared = prepare_workspace(project.path, *folder, isolated);
  } catch (const std::exception& e) {
    prepared = fail(fmt::format("工作区准备任务意外中止：{}", e.what()));
  }
  // The folder goes with a failed preparation; its removal result is ignored so the preparation's
  // error is what the run reports.
  if (!prepared) {
    (void)remove_task_dir(*folder);
    return fail(std::move(prepared.error()));
  }

  // The folder is this run's own until its path is stored with the task's
  // row: when the store fails, or the row went meanwhile, the run removes it,
  // so no folder is left that nothing owns.
  std::string path = utf8_lossy(prepared->string());
  if (auto stored = update_task_workspace(ctx.db, task.id, path); !stored) {
    (void)remove_task_dir(*folder);
    return fail(std::move(stored.error()));
  }
  // Only a confirmed missing row removes the folder; a failed check keeps the folder and returns
  // the path.
  if (auto exists = task_exists(ctx.db, task.id); exists && !*exists) {
    (void)remove_task_dir(*folder);
    return fail("任务不存在");
  }
  record_run_event(ctx, task.id, "status", isolated ? "隔离工作区已就绪" : "将直接修改项目目录",
                   path);
  return path;
}

Result<RunSetup> start_run(const AppState& ctx, const std::string& task_id) {
  auto task = get_task(ctx.db, task_id);
  if (!task) return fail(std::move(task.error()));
  auto project = get_project(ctx.db, task->project_id);
  if (!project) return fail(std::move(project.error()));
  auto role = get_role(ctx.db, task->role_id);
  // The added context tells the user which record went and what to do.
  if (!role) return fail(std::move(role.error()).context("任务使用的角色已被删除，请切换角色"));
  auto provider = get_provider(ctx.db, task->provider_id);
  if (!provider) return fail(std::move(provider.error()).context("任务使用的 API 服务已被删除"));
  auto token = read_provider_token(*ctx.credentials, provider->id);
  if (!token) return fail(std::move(token.error()));
  // The outer result fails on a read error; an empty inner value means no token is stored for the
  // provider.
  if (!*token) return fail(fmt::format("API 服务「{}」尚未配置认证凭据", provider->name));

  auto workspace = ensure_workspace(ctx, *task, *project);
  if (!workspace) return fail(std::move(workspace.error()));
  std::error_code ec;
  // A stored path may name a folder removed since; an unreadable path fails here too, as the error
  // code is not looked at.
  if (!std::filesystem::is_directory(*workspace, ec)) {
    return fail(fmt::format("工作区不存在：{}", *workspace));
  }
  // Set only once the workspace is known to exist, after any "preparing" status.
  set_task_status(ctx, task_id, "running");

  auto version_prompt = load_role_version_prompt(ctx.db, role->id, task->role_version);
  if (!version_prompt) return fail(std::move(version_prompt.error()));
  // The prompt stored for the task's role version wins; without one the role's current prompt is
  // used.
  const std::string& template_text = version_prompt->has_value() ? **version_prompt : role->prompt;
  SystemPrompt prompt = render_system_prompt(template_text, role->permissions, task->description,
                                             task->workspace_mode, *project, *workspace);

  auto conversation = load_task_messages(ctx.db, task_id);
  if (!conversation) return fail(std::move(conversation.error()));
  repair_pending_tool_uses(*conversation);

  return RunSetup{.provider = std::move(*provider),
                  .token = std::move(**token),
                  .permissions = role->permissions,
                  .workspace = std::move(*workspace),
                  .project_path = project->path,
                  .system_prompt = std::move(prompt.effective),
                  .tools = tool_definitions(role->permissions),
                  .conversation = std::move(*conversation)};
}

// Null for a non-object, a missing key or a non-string value; the pointer lives as long as
// `object`.
const std::string* string_field(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// `is_error` is written only when true, never as false.
json tool_result(const std::string& id, const std::string& content, bool is_error) {
  json block = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
  if (is_error) block["is_error"] = true;
  return block;
}

// Runs the tools the model asked for, in order; true when the user paused
// during one of them.
bool run_tool_phase(const AppState& ctx, const std::string& task_id, const RunSetup& run,
                    const json& content, json& results, std::stop_token stop) {
  bool paused = false;
  // Every tool_use block gets a result, in order, also after a pause, so no tool use is left
  // without an answer in the saved conversation.
  for (const json& block : content) {
    const std::string* type = string_field(block, "type");
    if (!type || *type != "tool_use") continue;
    const std::string* id_text = string_field(block, "id");
    // A block without a string id gets an empty id.
    const std::string id = id_text ? *id_text : std::string();
    if (paused) {
      results.push_back(tool_result(id, "未执行：任务已暂停", true));
      continue;
    }
    const std::string* name_text = string_field(block, "name");
    const std::string name = name_text ? *name_text : std::string();
    const auto input_it = block.find("input");
    // A block without input passes an empty object to the tool.
    const json input = input_it != block.end() ? *input_it : json::object();
    const ToolOutcome outcome = execute_tool(ctx, task_id, run.workspace, run.project_path, name,
                                             run.permissions, input, stop);
    switch (outcome.kind) {
      case ToolOutcome::Kind::Ok:
        results.push_back(tool_result(id, outcome.text, false));
        break;
      case ToolOutcome::Kind::Err:
        results.push_back(tool_result(id, outcome.text, true));
        break;
      case ToolOutcome::Kind::Paused:
        paused = true;
        results.push_back(tool_result(id, "未完成：用户暂停了任务", true));
        break;
    }
  }
  return paused;
}

}  // namespace

RunOutcome agent_run_loop(const AppState& ctx, const std::string& task_id, std::stop_token stop) {
  auto setup = start_run(ctx, task_id);
  if (!setup) return std::move(setup.error());
  RunSetup& run = *setup;

  // A step is one request, pause_turn continuations included: the check passes for steps 0 to 59
  // and the 61st pass returns, so a run sends at most kRunStepLimit requests.
  for (int step = 0;;) {
    if (step >= kRunStepLimit) {
      return RunPaused{
          fmt::format("已连续执行 {} 步，任务自动暂停。可检查进度后继续。", kRunStepLimit)};
    }
    ++step;
    if (stop.stop_requested()) return RunPaused{kPausedByUser};

    auto task = get_task(ctx.db, task_id);
    if (!task) return std::move(task.error());

    json body = {{"model", task->model},
                 {"max_tokens", run.provider.max_tokens},
                 {"system", run.system_prompt},
                 {"messages", run.conversation},
                 {"tools", run.tools}};
    apply_effort(body, task->effort);

    auto reply = call_messages_api(ctx, run.provider, run.token, body, stop);
    if (!reply) return std::move(reply.error());
    // An empty outcome means `stop` fired during the request or a retry wait.
    if (!reply->has_value()) return RunPaused{kPausedByUser};
    const json& answer = **reply;

    const std::string* stop_text = string_field(answer, "stop_reason");
    // A reply without a stop reason counts as a finished turn and completes the run.
    const std::string stop_reason = stop_text ? *stop_text : "end_turn";
    json content = json::array();
    // Content that is missing or no array counts as empty and is then not added to the
    // conversation.
    if (answer.is_object() && answer.contains("content") && answer["content"].is_array()) {
      content = answer["content"];
    }

    for (const json& block : content) {
      const std::string* type = string_field(block, "type");
      const std::string* text = string_field(block, "text");
      // Blank text blocks are not shown as events but stay in the saved content.
      if (type && *type == "text" && text && !trim_unicode(*text).empty()) {
        record_run_event(ctx, task_id, "assistant", *text, std::nullopt);
      }
    }

    if (!content.empty()) {
      run.conversation.push_back(json{{"role", "assistant"}, {"content", content}});
      // Saved before any tool runs, so a failed save ends the run with nothing executed.
      if (auto saved = save_task_messages(ctx.db, task_id, run.conversation); !saved) {
        return std::move(saved.error());
      }
    }

    // The reply so far is already in the conversation; the next step sends it back so the model
    // goes on.
    if (stop_reason == "pause_turn") continue;
    if (stop_reason == "max_tokens") {
      return RunPaused{"模型输出达到最大 Token 上限，任务已暂停。可在 API 服务中调高上限后继续。"};
    }
    if (stop_reason == "refusal") return Error("模型拒绝了该请求");
    // end_turn and any reason not named above complete the run.
    if (stop_reason != "tool_use") return RunCompleted{};

    json results = json::array();
    const bool paused = run_tool_phase(ctx, task_id, run, content, results, stop);
    // The results are added and saved even after a pause, so the next run finds every tool use
    // answered.
    run.conversation.push_back(json{{"role", "user"}, {"content", std::move(results)}});
    if (auto saved = save_task_messages(ctx.db, task_id, run.conversation); !saved) {
      return std::move(saved.error());
    }
    // Returned only after the save, so the paused state is what the store holds.
    if (paused) return RunPaused{kPausedByUser};
  }
}

}  // namespace korvale
