/*
 * Handles tasks: listing them, their detail, creating them, pausing, resuming, sending messages,
 * switching the role, changing model and effort, and deleting them. The database holds tasks,
 * conversations, events and approvals. The registry tracks live runs, creation holds per project
 * and finalizing marks, and the credential store answers whether a service has a token. Commands
 * that start a run first store the changed conversation and a run event, and only then call
 * start_task_run with a cloned AppState. Commands that change a task record an event and emit an
 * update, then reply with the row read back from the database.
 */
#include "commands/task_commands.h"

#include "commands/job_support.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "agent/conversation.h"
#include "agent/run_control.h"
#include "agent/run_events.h"
#include "common/text.h"
#include "db/approval_store.h"
#include "db/ids.h"
#include "db/project_store.h"
#include "db/provider_store.h"
#include "db/role_store.h"
#include "db/run_event_store.h"
#include "db/task_store.h"
#include "secrets/provider_token.h"
#include "workspace/paths.h"
#include "workspace/review.h"
#include "workspace/task_folder.h"

namespace korvale {

namespace {

// The title limit counts characters, not bytes, so multi-byte text gets the same 40-character cut.
constexpr std::size_t kMaxTitleChars = 40;

// The shared precondition of `resume_task` and `send_message`.
Result<void> ensure_can_continue(const AppState& ctx, const Task& task) {
  // The checks run in order: a live run, then a closed status, then an interrupted apply, so a
  // running task reports "running" even when the other checks would also fail.
  if (is_task_running(*ctx.registry, task.id)) return fail("任务正在运行");
  if (is_final_status(task.status)) return fail("任务已验收结束，请新建任务");
  // The project holds part of the task's files from the killed apply; a run
  // that changed one of them again would leave the project's copy stale.
  if (apply_interrupted(ctx, task)) {
    return fail("上次「应用到项目」中途被中断，请先重新应用或放弃修改，再继续任务");
  }
  return {};
}

// The first conversation of a task: the description as one user message.
nlohmann::json initial_conversation(const std::string& description) {
  nlohmann::json message = nlohmann::json::object();
  message["role"] = "user";
  message["content"] = description;
  nlohmann::json conversation = nlohmann::json::array();
  conversation.push_back(std::move(message));
  return conversation;
}

bool ends_with_assistant(const nlohmann::json& conversation) {
  // Returns false for a non-array, an empty array, a last entry that is not an object, or one
  // whose role is missing or not a string.
  if (!conversation.is_array() || conversation.empty()) return false;
  const nlohmann::json& last = conversation.back();
  if (!last.is_object()) return false;
  auto role = last.find("role");
  return role != last.end() && role->is_string() &&
         role->get_ref<const std::string&>() == "assistant";
}

// Loads the conversation, answers interrupted tool uses, lets `change` add to
// it and stores it again.
template <class Change>
Result<void> rewrite_conversation(const AppState& ctx, const std::string& id, Change&& change) {
  auto conversation = load_task_messages(ctx.db, id);
  if (!conversation) return fail(conversation.error());
  // Repairing comes before `change`, so text appended by the caller follows the answers to the
  // interrupted tool uses rather than sitting between a tool use and its result.
  repair_pending_tool_uses(*conversation);
  change(*conversation);
  return save_task_messages(ctx.db, id, *conversation);
}

}  // namespace

std::string trimmed_owned(std::string_view text) {
  return trim_unicode(text);
}

// Each line is tried in turn until one is non-blank after trimming. For example, "\n  Fix
// login\r\nmore" yields "Fix login". A first non-blank line of 50 characters is cut at the byte
// offset of its 40th character and gets "…" appended. A description with no non-blank line yields
// an empty title.
std::string derive_task_title(std::string_view description) {
  std::string_view rest = description;
  while (true) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A "\r" before the "\n" belongs to the line break.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    std::string trimmed = trim_unicode(line);
    if (!trimmed.empty()) {
      if (char_count(trimmed) <= kMaxTitleChars) return trimmed;
      trimmed.resize(byte_offset_of_char(trimmed, kMaxTitleChars));
      return trimmed + "…";
    }
    // The last line is blank as well, so there is no title.
    if (end == std::string_view::npos) return {};
    rest.remove_prefix(end + 1);
  }
}

CommandResult list_tasks(const AppState& ctx) {
  auto tasks = load_tasks(ctx.db);
  if (!tasks) return std::unexpected(tasks.error());
  auto list = nlohmann::ordered_json::array();
  for (const Task& task : *tasks) list.push_back(task_to_json(task));
  return list;
}

CommandResult get_task_detail(const AppState& ctx, const std::string& id) {
  auto task = get_task(ctx.db, id);
  if (!task) return fail(std::move(task.error()));
  auto events = load_task_events(ctx.db, id);
  if (!events) return fail(std::move(events.error()));
  auto approvals = load_task_approvals(ctx.db, id);
  if (!approvals) return fail(std::move(approvals.error()));
  // `running` is read after the three loads, so it reflects the registry at reply time, not at
  // load time.
  const bool running = is_task_running(*ctx.registry, id);

  nlohmann::ordered_json event_list = nlohmann::ordered_json::array();
  for (const RunEvent& event : *events) event_list.push_back(run_event_to_json(event));
  nlohmann::ordered_json approval_list = nlohmann::ordered_json::array();
  for (const Approval& approval : *approvals) approval_list.push_back(approval_to_json(approval));

  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
  detail["task"] = task_to_json(*task);
  detail["events"] = std::move(event_list);
  detail["approvals"] = std::move(approval_list);
  detail["running"] = running;
  // Only while the project may hold part of a stopped apply, so every other
  // reply stays as it was.
  if (apply_interrupted(ctx, *task)) detail["applyInterrupted"] = true;
  return detail;
}

CommandResult create_task(const AppState& ctx, const TaskInput& input) {
  // Checks that need no lookup come first, before the creation hold and any database read.
  std::string description = trimmed_owned(input.description);
  if (description.empty()) return fail("请填写任务描述");
  if (input.workspace_mode != "direct" && input.workspace_mode != "isolated") {
    return fail("无效的工作区模式");
  }

  // A project being removed takes no new task: its removal would delete the
  // row while the run fills the task folder, which nothing would remove then.
  const RegistryHold creation = ctx.registry->begin_task_creation(input.project_id);
  if (!creation) return fail("项目不存在");
  auto project = get_project(ctx.db, input.project_id);
  if (!project) return fail(std::move(project.error()));
  if (!project->available) return fail("项目目录当前不可访问");

  auto role = get_role(ctx.db, input.role_id);
  if (!role) return fail(std::move(role.error()));

  // The service comes from the task input first, then from the role's binding; with neither, the
  // task is refused.
  std::string provider_id;
  if (input.provider_id && !input.provider_id->empty()) {
    provider_id = *input.provider_id;
  } else if (role->provider_id) {
    provider_id = *role->provider_id;
  } else {
    return fail("请为任务选择 API 服务（该角色未绑定默认服务）");
  }
  auto provider = get_provider(ctx.db, provider_id);
  if (!provider) return fail(std::move(provider.error()));
  // Only whether a token can be read is checked here; the token itself is not loaded.
  if (!has_provider_token(*ctx.credentials, provider->id)) {
    return fail(fmt::format("API 服务「{}」尚未配置认证凭据", provider->name));
  }

  // The model comes from the trimmed input first, then from the service default; if both are
  // empty, the task is refused.
  std::string model = input.model ? trimmed_owned(*input.model) : std::string();
  if (model.empty()) model = provider->default_model;
  if (model.empty()) return fail("请为 API 服务设置默认模型，或为任务指定模型");

  // An effort sent as "" means none, even when the service has a default.
  std::string effort = input.effort ? *input.effort : provider->default_effort;
  if (auto valid = validate_effort(effort); !valid) return fail(valid.error());

  const std::string now = now_rfc3339();
  // A blank title given in the input counts as none, and the title is then derived from the
  // description.
  std::string title = input.title ? trimmed_owned(*input.title) : std::string();
  if (title.empty()) title = derive_task_title(description);

  // The task starts as "preparing", with no workspace path; the run sets the path.
  Task task{
      .id = new_id("task"),
      .title = std::move(title),
      .description = description,
      .project_id = project->id,
      .role_id = role->id,
      .role_version = role->version,
      .provider_id = provider->id,
      .model = std::move(model),
      .effort = std::move(effort),
      .status = "preparing",
      .workspace_mode = input.workspace_mode,
      .workspace_path = std::nullopt,
      .created_at = now,
      .updated_at = now,
      .completed_at = std::nullopt,
  };
  // The row and its first conversation are stored before the event and the run start, so the run
  // finds the description as its first message.
  if (auto inserted = insert_task(ctx.db, task, initial_conversation(description)); !inserted) {
    return fail(std::move(inserted.error()));
  }
  record_run_event(ctx, task.id, "user", description, std::nullopt);

  // When the run cannot start, the error is returned and the inserted row and event stay stored.
  if (auto started = start_task_run(clone_app_state(ctx), task.id); !started) {
    return fail(started.error());
  }
  return task_to_json(task);
}

CommandResult pause_task(const AppState& ctx, const std::string& id) {
  // Fails when there is no run to cancel, which includes a task that has already stopped.
  if (!cancel_task_run(*ctx.registry, id)) return fail("任务当前没有在运行");
  return nullptr;
}

CommandResult resume_task(const AppState& ctx, const std::string& id) {
  auto task = get_task(ctx.db, id);
  if (!task) return fail(std::move(task.error()));
  if (auto ok = ensure_can_continue(ctx, *task); !ok) return fail(ok.error());

  auto saved = rewrite_conversation(ctx, id, [](nlohmann::json& conversation) {
    // A nudge is added only when the assistant spoke last. After a user message or a repaired tool
    // use, the conversation is sent on as it is.
    if (ends_with_assistant(conversation)) append_user_text(conversation, "请继续完成任务。");
  });
  if (!saved) return fail(std::move(saved.error()));
  record_run_event(ctx, id, "status", "继续执行任务", std::nullopt);

  if (auto started = start_task_run(clone_app_state(ctx), id); !started) {
    return fail(started.error());
  }
  return nullptr;
}

CommandResult send_message(const AppState& ctx, const std::string& id, const std::string& text) {
  const std::string trimmed = trimmed_owned(text);
  // An empty message is refused before the task is even looked up.
  if (trimmed.empty()) return fail("消息不能为空");

  auto task = get_task(ctx.db, id);
  if (!task) return fail(std::move(task.error()));
  if (auto ok = ensure_can_continue(ctx, *task); !ok) return fail(ok.error());

  auto saved = rewrite_conversation(ctx, id, [&trimmed](nlohmann::json& conversation) {
    append_user_text(conversation, trimmed);
  });
  if (!saved) return fail(std::move(saved.error()));
  record_run_event(ctx, id, "user", trimmed, std::nullopt);

  if (auto started = start_task_run(clone_app_state(ctx), id); !started) {
    return fail(started.error());
  }
  return nullptr;
}

CommandResult switch_role(const AppState& ctx, const std::string& id, const std::string& role_id) {
  // The running check comes before the read, so even an unknown id gets this message while a run
  // with that id is live.
  if (is_task_running(*ctx.registry, id)) return fail("请先暂停任务再切换角色");
  auto task = get_task(ctx.db, id);
  if (!task) return fail(std::move(task.error()));
  if (is_final_status(task->status)) return fail("任务已结束");
  auto role = get_role(ctx.db, role_id);
  if (!role) return fail(std::move(role.error()));

  // The role's current version is pinned to the task, and later prompt edits do not reach it until
  // the next switch.
  if (auto updated = update_task_role(ctx.db, id, role->id, role->version); !updated) {
    return fail(std::move(updated.error()));
  }
  record_run_event(ctx, id, "status",
                   fmt::format("角色切换为「{}」v{}，下一轮起生效", role->name, role->version),
                   std::nullopt);
  emit_task_update(ctx, id);

  // The reply is read back from the database so that it shows the row as updated.
  auto stored = get_task(ctx.db, id);
  if (!stored) return fail(std::move(stored.error()));
  return task_to_json(*stored);
}

// Unlike switch_role, this function makes no running check; the event tells whether the change
// applies to the next request or after the task is resumed.
CommandResult update_task_settings(const AppState& ctx, const std::string& id,
                                   const std::optional<std::string>& model,
                                   const std::optional<std::string>& effort) {
  auto task = get_task(ctx.db, id);
  if (!task) return fail(std::move(task.error()));
  if (is_final_status(task->status)) return fail("任务已结束");

  // An absent argument keeps the current value. An effort sent as "" is a value of its own,
  // recorded as "默认".
  const std::string new_model = model ? trimmed_owned(*model) : task->model;
  if (new_model.empty()) return fail("模型名称不能为空");
  const std::string new_effort = effort ? *effort : task->effort;
  if (auto valid = validate_effort(new_effort); !valid) return fail(valid.error());

  // When nothing changed, the reply is the current task, and no write, event or update follows.
  if (new_model == task->model && new_effort == task->effort) return task_to_json(*task);

  if (auto updated = update_task_model_effort(ctx.db, id, new_model, new_effort); !updated) {
    return fail(std::move(updated.error()));
  }

  // For example, a change of model only on a paused task records "模型 → m（继续任务后生效）". A change of
  // both values joins them with "，".
  std::vector<std::string> parts;
  if (new_model != task->model) parts.push_back(fmt::format("模型 → {}", new_model));
  if (new_effort != task->effort) {
    parts.push_back(fmt::format("推理强度 → {}", new_effort.empty() ? "默认" : new_effort));
  }
  const bool running = is_task_running(*ctx.registry, id);
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += "，";
    joined += part;
  }
  const std::string message =
      fmt::format("{}（{}）", joined, running ? "下一次请求起生效" : "继续任务后生效");
  record_run_event(ctx, id, "status", message, std::nullopt);
  emit_task_update(ctx, id);

  auto stored = get_task(ctx.db, id);
  if (!stored) return fail(std::move(stored.error()));
  return task_to_json(*stored);
}

CommandResult delete_task(const AppState& ctx, const std::string& id) {
  const AppState state = clone_app_state(ctx);
  FinalizingMarks marks(*state.registry);
  // The mark is taken before the read, so no run can start and change the task between the checks
  // and the removal.
  if (auto taken = marks.take(id, "请先暂停任务"); !taken) return fail(taken.error());

  auto task = get_task(state.db, id);
  if (!task) return fail(std::move(task.error()));
  // A direct-mode task that has a workspace and is not yet applied or discarded still has its
  // edits in the project, so the user must choose first.
  if (task->workspace_mode == "direct" && task->status != "applied" &&
      task->status != "discarded" && task->workspace_path) {
    return fail("该任务直接修改了项目目录，请先选择「保留修改」或「放弃修改」");
  }
  // The project holds part of the task's files; only the baseline that goes
  // with the task folder can take them back.
  if (apply_interrupted(state, *task)) {
    return fail("上次「应用到项目」中途被中断，请先重新应用或放弃修改，再删除任务");
  }

  // The folder and its kept copies are renamed away, and deleted only once
  // the row is gone: while the row stays they can take their names back.
  RetiredTaskDirs retired;
  // `retired` is captured by reference and outlives the job, so the commit below can run after the
  // row is deleted.
  auto renamed = run_blocking_job([&state, &id, &retired]() -> Result<void> {
    auto folder = task_dir(state.data_dir, id);
    if (!folder) return fail(folder.error());
    return retired.retire(*folder);
  });
  if (!renamed) return fail(std::move(renamed.error()));

  if (auto deleted = delete_task_row(state.db, id); !deleted) {
    return fail(std::move(deleted.error()));
  }
  retired.commit();
  return nullptr;
}

}  // namespace korvale
