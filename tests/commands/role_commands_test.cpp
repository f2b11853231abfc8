/*
 * Tests the role commands by calling them by name with JSON arguments through the CommandTest
 * fixture's ok and error helpers. The store functions load_roles, get_role and insert_project seed
 * or check the database directly. role_input builds one save input that passes, and each test
 * overrides it key by key, so every refusal case differs from a passing input in a single place.
 * Saving again under an existing id is how a role's version history grows. The preview tests rely
 * on that history to choose which prompt they render.
 */
#include "commands/role_commands.h"

#include <gtest/gtest.h>

#include <regex>

#include "agent/system_prompt.h"
#include "command_fixture.h"
#include "db/project_store.h"
#include "db/role_store.h"

namespace korvale {
namespace {

using nlohmann::json;
using testing::CommandTest;

// Each top-level key in changes replaces the whole default value rather than merging into it. For
// example, {"permissions": {"writeFiles": true, "shell": "Disabled"}} yields a permissions object
// with no apiDomains key.
json role_input(json changes = json::object()) {
  json input{{"name", "Reviewer"},
             {"description", "reads code"},
             {"prompt", "You review {{project_name}}."},
             {"permissions",
              {{"writeFiles", false}, {"shell", "approval-all"}, {"apiDomains", json::array()}}}};
  for (auto it = changes.begin(); it != changes.end(); ++it) input[it.key()] = it.value();
  return input;
}

class RoleCommands : public CommandTest {
 protected:
  // Returns the reply as ordered_json so tests can compare key order as well as values.
  nlohmann::ordered_json save(json changes = json::object()) {
    return ok("save_role", json{{"input", role_input(std::move(changes))}});
  }
  // Counts every role in the database, including any present before the test. A load failure
  // records a test failure and counts as 0.
  std::size_t role_count() {
    auto roles = load_roles(ctx_.db);
    EXPECT_TRUE(roles.has_value());
    return roles ? roles->size() : 0;
  }
  // Writes the project row straight to the store, bypassing any command. The folder under the temp
  // dir is never created.
  Project add_project(const std::string& name) {
    Project project{.id = new_id("proj"),
                    .name = name,
                    .path = (dir_.path() / name).string(),
                    .stack = "Rust",
                    .git = false,
                    .available = true,
                    .created_at = now_rfc3339()};
    EXPECT_TRUE(insert_project(ctx_.db, project).has_value());
    return project;
  }
};

// One refusal case: the generated test name, the overrides passed to role_input, and the exact
// message save_role must return.
struct Refusal {
  const char* name;
  json changes;
  const char* message;
};

class SaveRoleRefusals : public RoleCommands, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SaveRoleRefusals, RefusesAndStoresNothing) {
  // Comparing the count before and after checks that the refusal happens before anything is
  // written.
  const std::size_t before = role_count();
  EXPECT_EQ(error("save_role", json{{"input", role_input(GetParam().changes)}}),
            GetParam().message);
  EXPECT_EQ(role_count(), before);
}

// The name and prompt checks treat U+3000 and newlines as blank. The shell value is matched
// exactly, so case and surrounding blanks both count. NameBeforePrompt shows that when both are
// empty, the name check comes first.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveRoleRefusals,
    ::testing::Values(
        Refusal{"BlankName", json{{"name", " \t\u3000"}}, "请填写角色名称"},
        Refusal{"BlankPrompt", json{{"prompt", "\u3000 \n"}}, "角色提示词不能为空"},
        Refusal{"ShellInCapitals",
                json{{"permissions", {{"writeFiles", true}, {"shell", "Disabled"}}}},
                "无效的 Shell 权限"},
        Refusal{"ShellWithBlank",
                json{{"permissions", {{"writeFiles", true}, {"shell", " disabled"}}}},
                "无效的 Shell 权限"},
        Refusal{"UnknownService", json{{"providerId", "prov_none"}}, "API 服务不存在"},
        Refusal{"NameBeforePrompt", json{{"name", ""}, {"prompt", ""}}, "请填写角色名称"}),
    [](const auto& info) { return info.param.name; });

// Name and description are trimmed, but the prompt is kept verbatim. An empty providerId is stored
// as null. In apiDomains, entries are trimmed and lowercased (including Ä), blank entries are
// dropped, and order and duplicates are kept.
TEST_F(RoleCommands, NewRoleIsNormalisedAndStartsAtVersionOne) {
  auto saved =
      save(json{{"name", "  Reviewer  "},
                {"description", " reads code "},
                {"prompt", "  keep my spaces  "},
                {"providerId", ""},
                {"permissions",
                 {{"writeFiles", true},
                  {"shell", "disabled"},
                  {"apiDomains", {" API.Example.COM ", "   ", "ÄPI.example", "a.b", "a.b"}}}}});
  const std::string id = saved["id"];
  // The generated id is role_ followed by 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("role_[0-9a-f]{32}"))) << id;
  EXPECT_EQ(saved["name"], "Reviewer");
  EXPECT_EQ(saved["description"], "reads code");
  EXPECT_EQ(saved["prompt"], "  keep my spaces  ");
  EXPECT_TRUE(saved["providerId"].is_null());
  EXPECT_EQ(saved["version"], 1);
  // Comparing dumped text also pins the key order: writeFiles, shell, apiDomains.
  EXPECT_EQ(
      saved["permissions"].dump(),
      R"({"writeFiles":true,"shell":"disabled","apiDomains":["api.example.com","äpi.example","a.b","a.b"]})");

  // A new role gets exactly one version row, carrying the fixed initial note.
  auto versions = ok("list_role_versions", json{{"roleId", id}});
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]["note"], "初始版本");
}

// An id that is not yet stored creates a new role under that id; it is not refused as unknown.
TEST_F(RoleCommands, GivenIdCreatesARoleWithExactlyThatId) {
  auto saved = save(json{{"id", "my-own-id"}});
  EXPECT_EQ(saved["id"], "my-own-id");
  EXPECT_TRUE(get_role(ctx_.db, "my-own-id").has_value());
}

// Saving under an existing id updates the role in place. The version rises only when the prompt
// differs, and only then is the trimmed note recorded. list_role_versions returns the newest
// version first.
TEST_F(RoleCommands, VersionRisesOnlyWhenThePromptChanges) {
  auto first = save(json{{"note", "first"}});
  const std::string id = first["id"];

  auto renamed = save(json{{"id", id}, {"name", "Renamed"}, {"note", "ignored"}});
  EXPECT_EQ(renamed["version"], 1);
  EXPECT_EQ(renamed["name"], "Renamed");
  EXPECT_EQ(ok("list_role_versions", json{{"roleId", id}}).size(), 1u);

  auto changed = save(json{{"id", id}, {"prompt", "new prompt"}, {"note", "  better  "}});
  EXPECT_EQ(changed["version"], 2);
  auto versions = ok("list_role_versions", json{{"roleId", id}});
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["version"], 2);
  EXPECT_EQ(versions[0]["note"], "better");
  EXPECT_EQ(versions[1]["note"], "first");
}

TEST_F(RoleCommands, BoundServiceMustExist) {
  // The provider is created through its own command, so the id passed as providerId exists and is
  // kept as given.
  auto provider = ok("save_provider", json{{"input",
                                            {{"name", "p"},
                                             {"baseUrl", "https://api.example.com"},
                                             {"authType", "bearer"},
                                             {"defaultModel", "m"},
                                             {"maxTokens", 1000}}}});
  auto saved = save(json{{"providerId", provider["id"]}});
  EXPECT_EQ(saved["providerId"], provider["id"]);
}

TEST_F(RoleCommands, ListReturnsRolesOldestFirst) {
  // The count taken before saving is the index the new role must land at in list_roles.
  const std::size_t builtin = role_count();
  auto saved = save();
  auto list = ok("list_roles");
  ASSERT_EQ(list.size(), builtin + 1);
  EXPECT_EQ(list[builtin]["id"], saved["id"]);
}

TEST_F(RoleCommands, DeleteIsRefusedWhileATaskOfTheRoleRuns) {
  // While the registry holds a run for a task of this role, delete_role is refused and the row
  // stays.
  const std::string id = save()["id"];
  Task running = add_task("proj_x", id, "prov_x", "running");
  ASSERT_TRUE(ctx_.registry->insert_run(running.id).has_value());
  EXPECT_EQ(error("delete_role", json{{"id", id}}), "有正在运行的任务使用此角色，请先暂停");
  EXPECT_TRUE(get_role(ctx_.db, id).has_value());

  // Once the run is removed, delete_role returns null and removes the role's version rows along
  // with it.
  ctx_.registry->remove_run(running.id);
  EXPECT_TRUE(ok("delete_role", json{{"id", id}}).is_null());
  EXPECT_FALSE(get_role(ctx_.db, id).has_value());
  EXPECT_EQ(ok("list_role_versions", json{{"roleId", id}}), nlohmann::ordered_json::array());
  // The task keeps the id and can no longer be previewed.
  EXPECT_EQ(error("preview_prompt", json{{"input", {{"taskId", running.id}}}}), "角色不存在");
}

// Entries are trimmed of tabs and spaces, and those that are empty or only U+3000 are dropped.
// Lowercasing uses full Unicode mapping: İ (U+0130) becomes i plus U+0307. Duplicates such as the
// two "x" entries are kept.
TEST_F(RoleCommands, NormalizeApiDomains) {
  EXPECT_EQ(normalize_api_domains({" Foo.COM\t", "", "\u3000", "İ.example", "x", "x"}),
            (std::vector<std::string>{"foo.com", "i\u0307.example", "x", "x"}));
}

// With no taskId, the preview checks for the prompt key first (an empty string passes), then for
// permissions, then looks up projectId. A taskId key, even an empty one, switches to task lookup
// instead.
TEST_F(RoleCommands, PreviewWithoutTaskNeedsPromptThenPermissions) {
  EXPECT_EQ(error("preview_prompt", json{{"input", json::object()}}), "缺少角色提示词");
  EXPECT_EQ(error("preview_prompt", json{{"input", {{"prompt", ""}}}}), "缺少权限配置");
  EXPECT_EQ(
      error("preview_prompt", json{{"input",
                                    {{"prompt", "p"},
                                     {"permissions", {{"writeFiles", true}, {"shell", "disabled"}}},
                                     {"projectId", "proj_none"}}}}),
      "项目不存在");
  EXPECT_EQ(error("preview_prompt", json{{"input", {{"taskId", ""}}}}), "任务不存在");
}

// An empty projectId with no task renders in isolated mode with no project, matching a direct call
// to render_system_prompt with both optionals empty.
TEST_F(RoleCommands, PreviewOfEditorValuesRendersAsIsolatedWithoutProject) {
  RolePermissions permissions{.write_files = true, .shell = "disabled", .api_domains = {}};
  auto reply =
      ok("preview_prompt", json{{"input",
                                 {{"prompt", "in {{project_name}} at {{workspace_path}}"},
                                  {"permissions", {{"writeFiles", true}, {"shell", "disabled"}}},
                                  {"projectId", ""},
                                  {"description", "fix"}}}});
  SystemPrompt expected =
      render_system_prompt("in {{project_name}} at {{workspace_path}}", permissions, "fix",
                           "isolated", std::nullopt, std::nullopt);
  // Reply keys come back in a fixed order, ending with effective.
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "permissions", "role", "project", "task",
                                            "effective"}));
  EXPECT_EQ(reply["role"], expected.role);
  EXPECT_EQ(reply["project"], expected.project);
  EXPECT_EQ(reply["effective"], expected.effective);
  // The role text carries the marker that stands in for the project name when no project is
  // chosen.
  EXPECT_NE(reply["role"].get<std::string>().find("（未选择项目）"), std::string::npos);
}

// The task was created before the second save, so it keeps version 1. The preview uses that
// version's prompt rather than the role's current one.
TEST_F(RoleCommands, PreviewOfATaskUsesItsRoleVersionAndTheInputsProject) {
  auto role = save(json{{"prompt", "v1 {{project_name}}"}});
  const std::string role_id = role["id"];
  save(json{{"id", role_id}, {"prompt", "v2 {{project_name}}"}});
  Project task_project = add_project("TaskProject");
  Project other_project = add_project("OtherProject");
  Task task = add_task(task_project.id, role_id, "prov_x");  // at role version 1

  // When taskId is given, an input prompt is ignored.
  auto own = ok("preview_prompt", json{{"input", {{"taskId", task.id}, {"prompt", "ignored"}}}});
  EXPECT_EQ(own["role"], "v1 TaskProject");

  // A projectId in the input overrides the task's own project when rendering.
  auto other =
      ok("preview_prompt", json{{"input", {{"taskId", task.id}, {"projectId", other_project.id}}}});
  EXPECT_EQ(other["role"], "v1 OtherProject");
}

TEST_F(RoleCommands, PreviewOfATaskWithoutItsVersionRowUsesTheCurrentPrompt) {
  // The rendered "do it" is the task description that add_task stores.
  auto role = save(json{{"prompt", "current {{task_description}}"}});
  Task task = add_task("proj_x", role["id"], "prov_x");
  // The task names a version the role never had.
  Task changed = task;
  changed.id = new_id("task");
  // Version 7 has no row for this role, so the preview falls back to the role's current prompt.
  changed.role_version = 7;
  ASSERT_TRUE(insert_task(ctx_.db, changed, json::array()).has_value());
  auto reply = ok("preview_prompt", json{{"input", {{"taskId", changed.id}}}});
  EXPECT_EQ(reply["role"], "current do it");
}

}  // namespace
}  // namespace korvale
