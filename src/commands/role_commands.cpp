/*
 * Handles roles: listing them, saving with validation, deleting them when no run uses them,
 * listing prompt versions and previewing the system prompt. save_role checks the name, the prompt,
 * the shell permission and the bound service, normalizes the API domains, and leaves versioning to
 * save_role_versioned. preview_prompt takes the prompt, permissions and description either from a
 * stored task, using the role version the task recorded, or from the editor's input. It then
 * resolves the project and workspace mode and replies the six sections that render_system_prompt
 * returns.
 */
#include "commands/role_commands.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/system_prompt.h"
#include "common/text.h"
#include "db/ids.h"
#include "db/project_store.h"
#include "db/provider_store.h"
#include "db/role_store.h"
#include "db/task_store.h"

namespace korvale {

// For example, {" API.Example.com ", "  "} yields {"api.example.com"}.
std::vector<std::string> normalize_api_domains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const std::string& domain : domains) {
    std::string normalized = lower_case_unicode(trim_unicode(domain));
    if (!normalized.empty()) out.push_back(std::move(normalized));
  }
  return out;
}

CommandResult list_roles(const AppState& ctx) {
  auto roles = load_roles(ctx.db);
  if (!roles) return std::unexpected(roles.error());
  auto list = nlohmann::ordered_json::array();
  for (const Role& role : *roles) list.push_back(role_to_json(role));
  return list;
}

CommandResult save_role(const AppState& ctx, const RoleInput& input) {
  const std::string name = trim_unicode(input.name);
  // Checks run in order, and the first one that fails is the one reported: name, then prompt, then
  // shell permission, then the bound service.
  if (name.empty()) return fail("请填写角色名称");
  if (trim_unicode(input.prompt).empty()) return fail("角色提示词不能为空");
  const std::string& shell = input.permissions.shell;
  if (shell != "auto-low-risk" && shell != "approval-all" && shell != "disabled") {
    return fail("无效的 Shell 权限");
  }
  std::optional<std::string> provider_id;
  // An empty provider id counts as no service. A non-empty id must load, and a lookup failure
  // passes on its error.
  if (input.provider_id && !input.provider_id->empty()) {
    if (auto provider = get_provider(ctx.db, *input.provider_id); !provider) {
      return std::unexpected(provider.error());
    }
    provider_id = input.provider_id;
  }

  Role role;
  // A given id is used as it stands. This function makes no lookup to tell a new role from an
  // existing one.
  role.id = input.id ? *input.id : new_id("role");
  role.name = name;
  role.description = trim_unicode(input.description);
  role.provider_id = std::move(provider_id);
  // The prompt is stored untrimmed; only the emptiness check above looks at a trimmed copy.
  role.prompt = input.prompt;
  role.permissions = input.permissions;
  role.permissions.api_domains = normalize_api_domains(input.permissions.api_domains);

  std::optional<std::string> note;
  // A note that is blank after trimming is saved as no note.
  if (input.note) {
    std::string trimmed = trim_unicode(*input.note);
    if (!trimmed.empty()) note = std::move(trimmed);
  }

  auto saved = save_role_versioned(ctx.db, role, note);
  if (!saved) return std::unexpected(saved.error());
  return role_to_json(*saved);
}

CommandResult delete_role(const AppState& ctx, const std::string& id) {
  // Only tasks of this role that have a live run in the registry block the delete; finished or
  // paused tasks do not.
  auto tasks = load_tasks(ctx.db);
  if (!tasks) return std::unexpected(tasks.error());
  for (const Task& task : *tasks) {
    if (task.role_id == id && ctx.registry->has_run(task.id)) {
      return fail("有正在运行的任务使用此角色，请先暂停");
    }
  }
  if (auto deleted = delete_role_row(ctx.db, id); !deleted) {
    return std::unexpected(deleted.error());
  }
  return nullptr;
}

CommandResult list_role_versions(const AppState& ctx, const std::string& role_id) {
  auto versions = load_role_versions(ctx.db, role_id);
  if (!versions) return std::unexpected(versions.error());
  auto list = nlohmann::ordered_json::array();
  for (const RoleVersion& version : *versions) list.push_back(role_version_to_json(version));
  return list;
}

CommandResult preview_prompt(const AppState& ctx, const PreviewInput& input) {
  std::string prompt;
  RolePermissions permissions;
  std::string description;
  std::optional<Task> task;

  // With a task id, every editor value except the project id and the workspace mode is ignored.
  if (input.task_id) {
    auto found = get_task(ctx.db, *input.task_id);
    if (!found) return std::unexpected(found.error());
    auto role = get_role(ctx.db, found->role_id);
    if (!role) return std::unexpected(role.error());
    auto version_prompt = load_role_version_prompt(ctx.db, role->id, found->role_version);
    if (!version_prompt) return std::unexpected(version_prompt.error());
    // The prompt of the version the task recorded wins. When that version has no stored prompt,
    // the role's current prompt is used.
    prompt = version_prompt->value_or(role->prompt);
    // Permissions always come from the role as it is now, not from the recorded version.
    permissions = role->permissions;
    description = found->description;
    task = std::move(*found);
  } else {
    if (!input.prompt) return fail("缺少角色提示词");
    if (!input.permissions) return fail("缺少权限配置");
    prompt = *input.prompt;
    permissions = *input.permissions;
    description = input.description.value_or(std::string());
  }

  // An explicit project id overrides the task's project, and an empty id means no project section
  // data.
  std::optional<std::string> project_id = input.project_id;
  if (!project_id && task) project_id = task->project_id;
  std::optional<Project> project;
  if (project_id && !project_id->empty()) {
    auto found = get_project(ctx.db, *project_id);
    if (!found) return std::unexpected(found.error());
    project = std::move(*found);
  }

  // The workspace mode comes from the input first, then from the task, and otherwise defaults to
  // "isolated".
  std::string workspace_mode = "isolated";
  if (input.workspace_mode) {
    workspace_mode = *input.workspace_mode;
  } else if (task) {
    workspace_mode = task->workspace_mode;
  }
  std::optional<std::string> workspace_path;
  // Only a stored task can supply a workspace path; editor previews render without one.
  if (task) workspace_path = task->workspace_path;

  const SystemPrompt sections = render_system_prompt(prompt, permissions, description,
                                                     workspace_mode, project, workspace_path);
  nlohmann::ordered_json reply;
  reply["platform"] = sections.platform;
  reply["permissions"] = sections.permissions;
  reply["role"] = sections.role;
  reply["project"] = sections.project;
  reply["task"] = sections.task;
  reply["effective"] = sections.effective;
  return reply;
}

}  // namespace korvale
