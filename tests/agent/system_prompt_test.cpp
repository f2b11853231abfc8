#include "agent/system_prompt.h"

#include <gtest/gtest.h>

namespace korvale {
namespace {

RolePermissions permissions(bool write, std::string shell, std::vector<std::string> domains = {}) {
  RolePermissions p;
  p.write_files = write;
  p.shell = std::move(shell);
  p.api_domains = std::move(domains);
  return p;
}

Project project(std::string stack = "Rust, Node.js") {
  Project p;
  p.name = "demo";
  p.path = "/home/u/demo";
  p.stack = std::move(stack);
  return p;
}

TEST(SystemPrompt, PlatformRulesAreTheFixedSevenLines) {
  const std::string_view rules = platform_rules();
  EXPECT_EQ(rules.size(), 644u);
  EXPECT_TRUE(rules.starts_with("你是运行在 Korvale 本地工作台中的编程 Agent。\n- 只能通过"));
  EXPECT_TRUE(rules.ends_with("测试结果、剩余风险。"));
  EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 6);
}

TEST(SystemPrompt, TemplateWithoutKeysIsUnchanged) {
  auto out =
      render_system_prompt("Plain {text} with {single} braces", permissions(true, "auto-low-risk"),
                           "d", "isolated", project(), "/ws");
  EXPECT_EQ(out.role, "Plain {text} with {single} braces");
}

TEST(SystemPrompt, SubstitutesEveryOccurrenceInOrderAndLeavesOtherSpellings) {
  auto out = render_system_prompt(
      "{{project_name}}|{{project_name}}|{{project_path}}|{{workspace_path}}|{{task_description}}|"
      "{{detected_stack}}|{{ project_name }}|{{Project_Name}}",
      permissions(true, "auto-low-risk"), "fix {{detected_stack}}", "isolated", project(), "/ws");
  // The description holds a later key, which is substituted again.
  EXPECT_EQ(out.role,
            "demo|demo|/home/u/demo|/ws|fix Rust, Node.js|Rust, Node.js|{{ project_name }}|"
            "{{Project_Name}}");
  EXPECT_EQ(out.task, "fix {{detected_stack}}");
}

struct WorkspaceCase {
  const char* label;
  std::string mode;
  bool with_project;
  std::optional<std::string> workspace;
  std::string expected;
};

class WorkspaceVariable : public ::testing::TestWithParam<WorkspaceCase> {};

TEST_P(WorkspaceVariable, FallsBackByMode) {
  const auto& c = GetParam();
  std::optional<Project> p;
  if (c.with_project) p = project();
  auto out = render_system_prompt("{{workspace_path}}", permissions(false, "disabled"), "", c.mode,
                                  p, c.workspace);
  EXPECT_EQ(out.role, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, WorkspaceVariable,
    ::testing::Values(WorkspaceCase{"given", "direct", true, "/tasks/t/workspace",
                                    "/tasks/t/workspace"},
                      WorkspaceCase{"isolated_preview", "isolated", true, std::nullopt,
                                    "（任务启动时创建隔离工作区）"},
                      WorkspaceCase{"other_mode_is_isolated", "Direct", true, std::nullopt,
                                    "（任务启动时创建隔离工作区）"},
                      WorkspaceCase{"direct_preview", "direct", true, std::nullopt, "/home/u/demo"},
                      WorkspaceCase{"direct_without_project", "direct", false, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SystemPrompt, WithoutProject) {
  auto out = render_system_prompt("{{project_name}}/{{project_path}}/{{detected_stack}}",
                                  permissions(false, "disabled"), "", "isolated", std::nullopt,
                                  std::nullopt);
  EXPECT_EQ(out.role, "（未选择项目）//");
  EXPECT_EQ(out.project, "（未选择项目）");
}

TEST(SystemPrompt, ProjectSectionShowsUnknownStackWhileVariableStaysEmpty) {
  auto out = render_system_prompt("[{{detected_stack}}]", permissions(false, "disabled"), "",
                                  "isolated", project(""), "/ws");
  EXPECT_EQ(out.role, "[]");
  EXPECT_EQ(out.project,
            "项目：demo\n路径：/home/u/demo\n技术栈：未识别\n工作区：/ws\n"
            "工作区模式：隔离工作区（修改不会直接影响原项目，用户验收后才会应用）");
  auto direct =
      render_system_prompt("", permissions(false, "disabled"), "", "direct", project(), "/p");
  EXPECT_EQ(direct.project,
            "项目：demo\n路径：/home/u/demo\n技术栈：Rust, "
            "Node.js\n工作区：/p\n工作区模式：直接修改项目目录");
}

struct PermissionCase {
  const char* label;
  RolePermissions permissions;
  std::string expected;
};

class PermissionsSection : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(PermissionsSection, Describes) {
  auto out =
      render_system_prompt("", GetParam().permissions, "", "isolated", std::nullopt, std::nullopt);
  EXPECT_EQ(out.permissions, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PermissionsSection,
    ::testing::Values(
        PermissionCase{"read_only_disabled", permissions(false, "disabled"),
                       "文件读取：允许\n文件修改：禁止（只读角色）\nShell：禁用\n网络请求：所有网络"
                       "请求都需要用户审批"},
        PermissionCase{
            "approval_all", permissions(true, "approval-all"),
            "文件读取：允许\n文件修改：允许（仅限工作区内）\nShell：每条命令都需要用户审批\n"
            "网络请求：所有网络请求都需要用户审批"},
        PermissionCase{"auto_low_risk_two_domains",
                       permissions(true, "auto-low-risk", {"api.github.com", "*.example.com"}),
                       "文件读取：允许\n文件修改：允许（仅限工作区内）\n"
                       "Shell：低风险命令自动执行；高风险或会修改环境的命令需要用户审批\n"
                       "网络请求：对 api.github.com、*.example.com 的 GET/HEAD "
                       "请求自动允许；其他请求需要用户审批"},
        PermissionCase{"unknown_shell_value", permissions(false, "Disabled"),
                       "文件读取：允许\n文件修改：禁止（只读角色）\n"
                       "Shell：低风险命令自动执行；高风险或会修改环境的命令需要用户审批\n"
                       "网络请求：所有网络请求都需要用户审批"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SystemPrompt, EffectiveJoinsFourSectionsWithoutTheTask) {
  auto out = render_system_prompt("Role {{task_description}}", permissions(false, "disabled"),
                                  "the task", "isolated", std::nullopt, std::nullopt);
  EXPECT_EQ(out.effective, "[平台规则]\n" + std::string(platform_rules()) + "\n\n[工具与权限]\n" +
                               out.permissions +
                               "\n\n[角色提示词]\nRole the task\n\n[项目上下文]\n（未选择项目）");
}

}  // namespace
}  // namespace korvale
