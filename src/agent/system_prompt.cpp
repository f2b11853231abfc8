/*
 * Builds the sections of a run's system prompt. It fills the role template's `{{...}}` variables
 * by plain text replacement and puts the role's file, shell and network permissions into words. It
 * formats the project context, then joins platform, permissions, role and project into the
 * effective text. render_system_prompt is the only caller of the helpers, and platform_rules
 * returns the fixed rules on their own.
 */
#include "agent/system_prompt.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace korvale {

namespace {

constexpr std::string_view kPlatformRules =
    "你是运行在 Korvale 本地工作台中的编程 Agent。\n"
    "- 只能通过提供的工具读写文件和执行命令；所有路径都相对于工作区根目录。\n"
    "- 工作区之外的路径，以及 .git、node_modules 等目录不可写入。\n"
    "- 高风险命令和未授权的网络请求会暂停并等待用户审批；被拒绝时请调整方案，不要重复同一请求。\n"
    "- 不要尝试读取或输出 API 凭据、密钥等敏感信息。\n"
    "- 修改文件前先读取相关内容；优先做最小且必要的修改。\n"
    "- 任务完成后，用简洁的中文总结：做了什么、修改了哪些文件、测试结果、剩余风险。";

constexpr std::string_view kNoProject = "（未选择项目）";

// Replaces every occurrence of `key`, left to right, without rescanning what
// was just inserted.
std::string replace_all(std::string_view text, std::string_view key, std::string_view value) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    // Searching resumes after the inserted value, so replacing "{{a}}" with "{{a}}" in "x{{a}}y"
    // gives "x{{a}}y" after one pass instead of looping.
    std::size_t found = text.find(key, pos);
    if (found == std::string_view::npos) break;
    out.append(text, pos, found - pos);
    out.append(value);
    pos = found + key.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string permissions_text(const RolePermissions& permissions) {
  std::string_view files = permissions.write_files ? "允许（仅限工作区内）" : "禁止（只读角色）";
  std::string_view shell;
  // Any shell value other than "disabled" or "approval-all" gets the wording for automatic
  // low-risk commands.
  if (permissions.shell == "disabled") {
    shell = "禁用";
  } else if (permissions.shell == "approval-all") {
    shell = "每条命令都需要用户审批";
  } else {
    shell = "低风险命令自动执行；高风险或会修改环境的命令需要用户审批";
  }
  std::string network;
  if (permissions.api_domains.empty()) {
    network = "所有网络请求都需要用户审批";
  } else {
    // For api_domains {"a.com", "b.com"} this reads "对 a.com、b.com 的 GET/HEAD 请求自动允许…".
    network = fmt::format("对 {} 的 GET/HEAD 请求自动允许；其他请求需要用户审批",
                          fmt::join(permissions.api_domains, "、"));
  }
  return fmt::format("文件读取：允许\n文件修改：{}\nShell：{}\n网络请求：{}", files, shell,
                     network);
}

}  // namespace

std::string_view platform_rules() {
  return kPlatformRules;
}

SystemPrompt render_system_prompt(std::string_view prompt, const RolePermissions& permissions,
                                  std::string_view description, std::string_view workspace_mode,
                                  const std::optional<Project>& project,
                                  const std::optional<std::string>& workspace_path) {
  const bool direct = workspace_mode == "direct";

  std::string workspace;
  // An explicit path wins. An isolated task without one gets the placeholder. A direct task uses
  // the project path, and a direct task without a project leaves the workspace empty.
  if (workspace_path) {
    workspace = *workspace_path;
  } else if (!direct) {
    workspace = "（任务启动时创建隔离工作区）";
  } else if (project) {
    workspace = project->path;
  }

  // Substituted in this order, each on the result of the one before.
  const std::array<std::pair<std::string_view, std::string>, 5> variables = {{
      {"{{project_name}}", project ? project->name : std::string(kNoProject)},
      {"{{project_path}}", project ? project->path : std::string()},
      {"{{workspace_path}}", workspace},
      {"{{task_description}}", std::string(description)},
      {"{{detected_stack}}", project ? project->stack : std::string()},
  }};

  SystemPrompt out;
  out.role = std::string(prompt);
  for (const auto& [key, value] : variables) out.role = replace_all(out.role, key, value);

  out.platform = std::string(kPlatformRules);
  out.permissions = permissions_text(permissions);
  if (project) {
    out.project = fmt::format(
        "项目：{}\n路径：{}\n技术栈：{}\n工作区：{}\n工作区模式：{}", project->name, project->path,
        project->stack.empty() ? std::string("未识别") : project->stack, workspace,
        direct ? "直接修改项目目录" : "隔离工作区（修改不会直接影响原项目，用户验收后才会应用）");
  } else {
    out.project = std::string(kNoProject);
  }
  out.task = std::string(description);
  // The task section is kept separate and left out of the text the model receives.
  out.effective =
      fmt::format("[平台规则]\n{}\n\n[工具与权限]\n{}\n\n[角色提示词]\n{}\n\n[项目上下文]\n{}",
                  out.platform, out.permissions, out.role, out.project);
  return out;
}

}  // namespace korvale
