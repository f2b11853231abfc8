/*
 * Tests the task commands end to end, plus a remove_project race, against a real database, a
 * credential store and a ScriptedServer standing in for the model API. The fixture seeds a project
 * folder, a provider whose base URL points at that server, a token, and a role bound to the
 * provider. Tests that start runs record each id with started. The destructor then releases the
 * server and waits for every run to leave the registry and reach a final status. model_.hold and
 * release hold back server replies, so a test can inspect a run that is still registered.
 */
#include "commands/task_commands.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/run_control.h"
#include "agent/run_events.h"
#include "commands/project_commands.h"
#include "commands/review_commands.h"
#include "db/approval_store.h"
#include "db/project_store.h"
#include "db/provider_store.h"
#include "db/role_store.h"
#include "db/run_event_store.h"
#include "db/task_store.h"
#include "platform/box.h"
#include "secrets/provider_token.h"
#include "support/model_turns.h"
#include "support/outside_dir.h"
#include "support/scoped_home.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "task_test_fixture.h"
#include "workspace/paths.h"
#include "workspace/task_folder.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Returns the error text of a result expected to fail. A success records a failure and yields an
// empty string.
std::string message_of(const CommandResult& result) {
  EXPECT_FALSE(result.has_value()) << result->dump();
  return result ? std::string() : error_text(result.error());
}

// Builds strings such as 40 or 41 copies of 字 to test the character count.
std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct TitleCase {
  std::string description;
  std::string title;
};

class DeriveTaskTitleTest : public ::testing::TestWithParam<TitleCase> {};

// The limit counts characters, not bytes: 40 copies of 字 (120 bytes in UTF-8) are kept whole.
// Anything longer is cut to 40 characters plus an ellipsis.
TEST_P(DeriveTaskTitleTest, TakesTheFirstNonBlankLineCutAtFortyCharacters) {
  EXPECT_EQ(derive_task_title(GetParam().description), GetParam().title);
}

// The cases cover: outer blanks and \r trimmed while inner double spaces stay; leading blank lines
// skipped; only the first non-blank line used; a lone trailing \r removed.
INSTANTIATE_TEST_SUITE_P(
    Lines, DeriveTaskTitleTest,
    ::testing::Values(TitleCase{std::string(40, 'a'), std::string(40, 'a')},
                      TitleCase{std::string(41, 'a'), std::string(40, 'a') + "…"},
                      TitleCase{"  修复  登录 \r\n第二行", "修复  登录"},
                      TitleCase{"\n \t\r\n  第一行\n第二行", "第一行"},
                      TitleCase{repeat("字", 40) + "\n下一行", repeat("字", 40)},
                      TitleCase{repeat("字", 41), repeat("字", 40) + "…"},
                      TitleCase{"line\r", "line"}));

class TaskCommandsTest : public testing::TaskCommandFixture {
 protected:
  // The reply script is set before anything can start a run. The role is saved last because it
  // refers to the provider's id.
  TaskCommandsTest() {
    // The model API answers every request with one finished text turn.
    model_.script(
        {{200, R"({"content":[{"type":"text","text":"完成"}],"stop_reason":"end_turn"})"}},
        /*repeat_last=*/true);
    // Task folders are created under data_dir; the removal test later checks data_dir/"tasks".
    ctx_.data_dir = dir_.path() / "data";
    project_dir_ = dir_.path() / "project";
    fs::create_directories(project_dir_);
    std::ofstream(project_dir_ / "README.md") << "hello\n";
    // Fields are positional: id, name, path, stack, git, available, created_at.
    project_ =
        Project{new_id("proj"), "project", project_dir_.string(), "", false, true, now_rfc3339()};
    EXPECT_TRUE(insert_project(ctx_.db, project_).has_value());

    provider_.id = new_id("prov");
    provider_.name = "本地模型";
    provider_.protocol = "anthropic";
    provider_.base_url = model_.url();
    provider_.auth_type = "x-api-key";
    provider_.default_model = "model-default";
    provider_.max_tokens = 1024;
    provider_.default_effort = "medium";
    provider_.created_at = provider_.updated_at = now_rfc3339();
    EXPECT_TRUE(upsert_provider(ctx_.db, provider_).has_value());
    // Runs need a stored token for the provider; see the no-token refusal case.
    EXPECT_TRUE(save_provider_token(*credentials_, provider_.id, "sk-test").has_value());

    role_ = save_role("带服务的角色", provider_.id);
  }

  ~TaskCommandsTest() override {
    // Releasing first lets any held request finish. Otherwise a run blocked on the server never
    // leaves the registry, and wait_for_end times out.
    model_.release();
    // Runs started by a test end before the database goes away.
    for (const auto& id : started_) wait_for_end(id);
  }

  // Saves with no note and returns the stored role, carrying its version. On failure it returns
  // the unsaved role, so the test continues with the failure recorded.
  Role save_role(const std::string& name, std::optional<std::string> provider_id) {
    Role role;
    role.id = new_id("role");
    role.name = name;
    role.provider_id = std::move(provider_id);
    role.prompt = "你是助手。";
    role.permissions = RolePermissions{false, "disabled", {}};
    auto saved = save_role_versioned(ctx_.db, role, std::nullopt);
    EXPECT_TRUE(saved.has_value()) << error_text(saved.error());
    return saved ? *saved : role;
  }

  // The blanks and second line exercise trimming and title derivation. Provider, model and effort
  // are left unset, so they come from the role and the provider.
  TaskInput valid_input() {
    TaskInput input;
    input.description = "  修复登录页面  \n细节在此 ";
    input.project_id = project_.id;
    input.role_id = role_.id;
    input.workspace_mode = "isolated";
    return input;
  }

  // A stored task of the fixture's project, role and service.
  Task stored_task(const std::string& status, const json& conversation) {
    // Inserted directly, with no run started. model-a and high differ from the provider's
    // defaults, so tests can tell where each value came from.
    Task task;
    task.id = new_id("task");
    task.title = "t";
    task.description = "d";
    task.project_id = project_.id;
    task.role_id = role_.id;
    task.role_version = role_.version;
    task.provider_id = provider_.id;
    task.model = "model-a";
    task.effort = "high";
    task.status = status;
    task.workspace_mode = "isolated";
    task.created_at = task.updated_at = now_rfc3339();
    EXPECT_TRUE(insert_task(ctx_.db, task, conversation).has_value());
    return task;
  }

  void started(const std::string& id) { started_.push_back(id); }

  // Polls until `done` holds; the bound only keeps a broken build from hanging.
  static bool eventually(const std::function<bool()>& done) {
    // Polls every 5 ms and gives up after 60 seconds, returning false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Waits until the task's run has left the registry and written its final status.
  void wait_for_end(const std::string& id) {
    EXPECT_TRUE(eventually([&] {
      // A run still in the registry may not have written its status yet.
      if (ctx_.registry->has_run(id)) return false;
      auto task = get_task(ctx_.db, id);
      // A missing row also counts as ended, for example after its project was removed.
      return !task || task->status == "completed" || task->status == "failed" ||
             task->status == "paused";
    }));
  }

  // On a load failure, this and the next two helpers record a failure and return an empty value.
  std::vector<RunEvent> run_events(const std::string& id) {
    auto events = load_task_events(ctx_.db, id);
    EXPECT_TRUE(events.has_value());
    return events ? *events : std::vector<RunEvent>{};
  }

  json conversation(const std::string& id) {
    auto messages = load_task_messages(ctx_.db, id);
    EXPECT_TRUE(messages.has_value());
    return messages ? *messages : json();
  }

  std::size_t task_count() {
    auto tasks = load_tasks(ctx_.db);
    return tasks ? tasks->size() : 0;
  }

  testing::ScriptedServer model_;
  fs::path project_dir_;
  Project project_;
  Provider provider_;
  Role role_;
  std::vector<std::string> started_;
};

// ---- create_task ----

TEST_F(TaskCommandsTest, CreateTaskRefusesInCheckOrderAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(TaskInput&)> prepare;
    std::string message;
  };
  // Builds one store object per refusal: a role with no service, a provider with no default model
  // but a token, a provider with no token, and a project whose folder never exists.
  Role unbound = save_role("无服务角色", std::nullopt);
  Provider no_default = provider_;
  no_default.id = new_id("prov");
  no_default.default_model = "";
  ASSERT_TRUE(upsert_provider(ctx_.db, no_default).has_value());
  ASSERT_TRUE(save_provider_token(*credentials_, no_default.id, "sk").has_value());
  Provider no_token = provider_;
  no_token.id = new_id("prov");
  no_token.name = "无凭据服务";
  ASSERT_TRUE(upsert_provider(ctx_.db, no_token).has_value());
  Project gone{new_id("proj"), "gone",       (dir_.path() / "gone").string(), "", false,
               true,           now_rfc3339()};
  ASSERT_TRUE(insert_project(ctx_.db, gone).has_value());

  // The cases follow the command's check order: description, mode, project, project folder, role,
  // service, token, model, effort. "description before mode" has two faults, and only the earlier
  // one is reported. The effort message repeats the raw value, leading blank included.
  const std::vector<Case> cases = {
      {"blank description", [](TaskInput& in) { in.description = " \n\t\u3000"; },
       "请填写任务描述"},
      {"description before mode",
       [](TaskInput& in) {
         in.description = "";
         in.workspace_mode = "bogus";
       },
       "请填写任务描述"},
      {"mode with capital", [](TaskInput& in) { in.workspace_mode = "Isolated"; },
       "无效的工作区模式"},
      {"mode with blank", [](TaskInput& in) { in.workspace_mode = "direct "; }, "无效的工作区模式"},
      {"unknown project", [](TaskInput& in) { in.project_id = "proj_missing"; }, "项目不存在"},
      {"project folder gone", [&](TaskInput& in) { in.project_id = gone.id; },
       "项目目录当前不可访问"},
      {"unknown role", [](TaskInput& in) { in.role_id = "role_missing"; }, "角色不存在"},
      {"no service anywhere",
       [&](TaskInput& in) {
         in.role_id = unbound.id;
         in.provider_id = "";
       },
       "请为任务选择 API 服务（该角色未绑定默认服务）"},
      {"unknown service", [](TaskInput& in) { in.provider_id = "prov_missing"; }, "API 服务不存在"},
      {"no token", [&](TaskInput& in) { in.provider_id = no_token.id; },
       "API 服务「无凭据服务」尚未配置认证凭据"},
      {"blank model without default",
       [&](TaskInput& in) {
         in.provider_id = no_default.id;
         in.model = "  ";
       },
       "请为 API 服务设置默认模型，或为任务指定模型"},
      {"effort with capital", [](TaskInput& in) { in.effort = "High"; }, "无效的推理强度：High"},
      {"effort with blank", [](TaskInput& in) { in.effort = " low"; }, "无效的推理强度： low"},
  };
  // Each case starts from valid_input, so it differs from a passing input in one field only.
  for (const Case& c : cases) {
    TaskInput input = valid_input();
    c.prepare(input);
    EXPECT_EQ(message_of(create_task(ctx_, input)), c.message) << c.name;
  }
  // After every refusal there is no task row and no event has been sent.
  EXPECT_EQ(task_count(), 0u);
  EXPECT_TRUE(events().empty());
}

// remove_project may take long (its tasks' folders are many or big); a
// create_task sent meanwhile must be refused, or its row would go with the
// project while its run fills a task folder that nothing removes.
TEST_F(TaskCommandsTest, CreateTaskDuringRemoveProjectIsRefusedAndLeavesNoFolder) {
  // An old task with a prepared workspace gives remove_project a task folder to delete.
  Task old = stored_task("completed", json::array());
  auto folder = task_dir(ctx_.data_dir, old.id);
  ASSERT_TRUE(folder.has_value());
  auto workspace = prepare_workspace(project_dir_, *folder, true);
  ASSERT_TRUE(workspace.has_value()) << error_text(workspace.error());
  ASSERT_TRUE(update_task_workspace(ctx_.db, old.id, workspace->string()).has_value());

  // Held here, the database keeps the removal from loading the project's tasks.
  std::optional<Database::Lock> database;
  // Holding the database lock stops remove_project partway, after it has marked the project in the
  // registry.
  database.emplace(ctx_.db.lock());
  CommandResult removed;
  std::jthread remover([&] { removed = remove_project(ctx_, project_.id); });
  // Once the removal has begun, not even a probe may begin a creation.
  const bool begun = eventually([&] { return !ctx_.registry->begin_task_creation(project_.id); });
  EXPECT_TRUE(begun);
  if (begun) {
    TaskInput input = valid_input();
    input.workspace_mode = "direct";
    // If the creation wrongly succeeds, its id is recorded so that cleanup still waits for its
    // run.
    auto created = create_task(ctx_, input);
    if (created) started((*created)["id"]);
    EXPECT_EQ(message_of(created), "项目不存在");
  }
  // Releasing the lock lets the removal finish. The join makes removed safe to read.
  database.reset();
  remover.join();

  ASSERT_TRUE(removed.has_value()) << error_text(removed.error());
  for (const auto& id : started_) wait_for_end(id);
  // Task folders are deleted in the background, so the test waits before checking that the tasks
  // folder is empty.
  wait_for_background_removals();
  EXPECT_EQ(task_count(), 0u);
  EXPECT_TRUE(fs::is_empty(ctx_.data_dir / "tasks"));
}

TEST_F(TaskCommandsTest, CreateTaskStoresTaskMessageAndEventAndStartsTheRun) {
  // The held first request keeps the run registered while the reply and the stored rows are
  // checked.
  model_.hold();
  TaskInput input = valid_input();
  auto created = create_task(ctx_, input);
  ASSERT_TRUE(created.has_value()) << error_text(created.error());
  const std::string id = (*created)["id"];
  started(id);
  // The run is registered before the reply.
  EXPECT_TRUE(ctx_.registry->has_run(id));

  const auto& task = *created;
  std::vector<std::string> keys;
  for (const auto& item : task.items()) keys.push_back(item.key());
  // The reply's key order is fixed as well as its values.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "description", "projectId", "roleId",
                                            "roleVersion", "providerId", "model", "effort",
                                            "status", "workspaceMode", "workspacePath", "createdAt",
                                            "updatedAt", "completedAt"}));
  EXPECT_TRUE(id.starts_with("task_"));
  // The title is the first line trimmed. The description is trimmed at both ends, keeping its
  // inner spaces and newline. Provider, model and effort come from the role and the provider's
  // defaults. workspacePath stays null until the run prepares the workspace.
  EXPECT_EQ(task["title"], "修复登录页面");
  EXPECT_EQ(task["description"], "修复登录页面  \n细节在此");
  EXPECT_EQ(task["providerId"], provider_.id);  // the role's service
  EXPECT_EQ(task["roleVersion"], role_.version);
  EXPECT_EQ(task["model"], "model-default");
  EXPECT_EQ(task["effort"], "medium");
  EXPECT_EQ(task["status"], "preparing");
  EXPECT_EQ(task["workspaceMode"], "isolated");
  EXPECT_TRUE(task["workspacePath"].is_null());
  EXPECT_TRUE(task["completedAt"].is_null());
  EXPECT_EQ(task["createdAt"], task["updatedAt"]);

  // The first message is stored with plain-string content. The first stored event is of kind user
  // and is also sent as a kRunEventEvent with the same payload.
  json first_message = {{"content", "修复登录页面  \n细节在此"}, {"role", "user"}};
  EXPECT_EQ(conversation(id), json::array({first_message}));
  const auto stored_events = run_events(id);
  ASSERT_FALSE(stored_events.empty());
  EXPECT_EQ(stored_events[0].kind, "user");
  EXPECT_EQ(stored_events[0].message, "修复登录页面  \n细节在此");
  EXPECT_EQ(stored_events[0].detail, std::nullopt);
  const auto sent = events();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].name, kRunEventEvent);
  EXPECT_EQ(sent[0].payload, run_event_to_value(stored_events[0]));

  // A second start of the same task is refused while the first runs.
  auto again = start_task_run(clone_app_state(ctx_), id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(error_text(again.error()), "任务正在运行");

  // Waiting for the request makes sure the run reached the model before it is released. It then
  // completes with a workspace path set.
  ASSERT_TRUE(model_.wait_for_requests(1));
  model_.release();
  wait_for_end(id);
  EXPECT_EQ(get_task(ctx_.db, id)->status, "completed");
  EXPECT_TRUE(get_task(ctx_.db, id)->workspace_path.has_value());
}

TEST_F(TaskCommandsTest, CreateTaskResolvesTitleServiceModelAndEffortFromTheInput) {
  Role unbound = save_role("无服务角色", std::nullopt);
  Provider other = provider_;
  other.id = new_id("prov");
  ASSERT_TRUE(upsert_provider(ctx_.db, other).has_value());
  ASSERT_TRUE(save_provider_token(*credentials_, other.id, "sk").has_value());

  TaskInput input = valid_input();
  // An explicit title is kept in full after trimming and is never cut at 40 characters.
  input.title = "  我的标题，不会被截断，即使它比四十个字符还要长得多得多得多得多得多得多得多  ";
  input.role_id = unbound.id;
  input.provider_id = other.id;
  input.model = "  model-x ";
  // An empty effort stays empty; it does not fall back to the provider's medium.
  input.effort = "";
  input.workspace_mode = "direct";
  auto created = create_task(ctx_, input);
  ASSERT_TRUE(created.has_value()) << error_text(created.error());
  started((*created)["id"]);
  EXPECT_EQ((*created)["title"],
            "我的标题，不会被截断，即使它比四十个字符还要长得多得多得多得多得多得多得多");
  EXPECT_EQ((*created)["providerId"], other.id);
  EXPECT_EQ((*created)["model"], "model-x");
  EXPECT_EQ((*created)["effort"], "");
  EXPECT_EQ((*created)["workspaceMode"], "direct");
  auto stored = get_task(ctx_.db, (*created)["id"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->model, "model-x");
  EXPECT_EQ(stored->role_id, unbound.id);
}

TEST_F(TaskCommandsTest, RefusedStartKeepsTheSavedMessage) {
  // A review holding the task makes the start refuse after the text was saved.
  Task task = stored_task("completed", json::array());
  // While the task is finalizing, send_message trims and stores the text and its event before the
  // start is refused. end_finalizing releases the task afterwards.
  ASSERT_EQ(ctx_.registry->try_begin_finalizing(task.id), FinalizeStart::Started);
  EXPECT_EQ(message_of(send_message(ctx_, task.id, " 再看看 ")), "任务正在运行");
  ctx_.registry->end_finalizing(task.id);
  // The saved text and its event stay, though no run started.
  EXPECT_EQ(conversation(task.id), json::array({json{{"content", "再看看"}, {"role", "user"}}}));
  const auto stored = run_events(task.id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].kind, "user");
  EXPECT_EQ(stored[0].message, "再看看");
  EXPECT_FALSE(ctx_.registry->has_run(task.id));
}

// ---- get_task_detail ----

TEST_F(TaskCommandsTest, DetailRunningFollowsTheRegistryNotTheStatus) {
  // The stored status is approval, yet running is false because the registry has no run for the
  // task.
  Task task = stored_task("approval", json::array());
  ASSERT_TRUE(insert_run_event(ctx_.db, task.id, "status", "一", std::nullopt));
  ASSERT_TRUE(insert_run_event(ctx_.db, task.id, "status", "二", std::string("d")));
  Approval older{new_id("appr"), task.id, "t1",      "op",
                 "high",         "i",     "expired", "2024-01-01T00:00:00+00:00",
                 std::nullopt};
  Approval newer{new_id("appr"), task.id, "t2",      "op",
                 "high",         "i",     "pending", "2024-01-02T00:00:00+00:00",
                 std::nullopt};
  ASSERT_TRUE(insert_approval(ctx_.db, older));
  ASSERT_TRUE(insert_approval(ctx_.db, newer));

  auto detail = get_task_detail(ctx_, task.id);
  ASSERT_TRUE(detail.has_value()) << error_text(detail.error());
  std::vector<std::string> keys;
  for (const auto& item : detail->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"task", "events", "approvals", "running"}));
  EXPECT_EQ((*detail)["task"], task_to_json(task));
  // Events come back oldest first, and approvals by creation time newest first, so newer comes
  // before older.
  ASSERT_EQ((*detail)["events"].size(), 2u);
  EXPECT_EQ((*detail)["events"][0]["message"], "一");
  EXPECT_EQ((*detail)["events"][1]["detail"], "d");
  ASSERT_EQ((*detail)["approvals"].size(), 2u);
  EXPECT_EQ((*detail)["approvals"][0]["id"], newer.id);
  EXPECT_EQ((*detail)["running"], false);

  // Inserting a run is enough to turn running true with the row unchanged.
  ASSERT_TRUE(ctx_.registry->insert_run(task.id).has_value());
  EXPECT_EQ((*get_task_detail(ctx_, task.id))["running"], true);
  ctx_.registry->remove_run(task.id);

  EXPECT_EQ(message_of(get_task_detail(ctx_, "task_missing")), "任务不存在");
}

// ---- pause_task ----

TEST_F(TaskCommandsTest, PauseStopsALiveRunAndRefusesWithoutOne) {
  Task task = stored_task("paused", json::array({json{{"content", "开始"}, {"role", "user"}}}));
  // Pause needs a registered run; a paused task with none is refused.
  EXPECT_EQ(message_of(pause_task(ctx_, task.id)), "任务当前没有在运行");

  model_.hold();
  ASSERT_TRUE(resume_task(ctx_, task.id).has_value());
  started(task.id);
  // Waiting for the request makes the pause hit a live run that is blocked on the model.
  ASSERT_TRUE(model_.wait_for_requests(1));
  auto first = pause_task(ctx_, task.id);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->is_null());
  // While the run winds down a second pause still finds it, or it is gone.
  auto second = pause_task(ctx_, task.id);
  if (!second) {
    EXPECT_EQ(error_text(second.error()), "任务当前没有在运行");
  }
  wait_for_end(task.id);
  // The run ends paused, and its last event is the pause notice.
  EXPECT_EQ(get_task(ctx_.db, task.id)->status, "paused");
  EXPECT_EQ(run_events(task.id).back().message, "任务已暂停");
}

// ---- resume_task ----

TEST_F(TaskCommandsTest, ResumeAfterAFinalAnswerAsksToContinue) {
  // The last message is a final assistant answer, so resume appends a user message asking the
  // model to continue. Resume also stores a status event first.
  json stored =
      json::array({json{{"content", "开始"}, {"role", "user"}},
                   json{{"content", json::array({json{{"text", "好了"}, {"type", "text"}}})},
                        {"role", "assistant"}}});
  Task task = stored_task("completed", stored);
  model_.hold();
  auto resumed = resume_task(ctx_, task.id);
  ASSERT_TRUE(resumed.has_value()) << error_text(resumed.error());
  started(task.id);
  EXPECT_TRUE(resumed->is_null());
  EXPECT_TRUE(ctx_.registry->has_run(task.id));

  json expected = stored;
  expected.push_back(json{{"content", "请继续完成任务。"}, {"role", "user"}});
  EXPECT_EQ(conversation(task.id), expected);
  const auto stored_events = run_events(task.id);
  ASSERT_FALSE(stored_events.empty());
  EXPECT_EQ(stored_events[0].kind, "status");
  EXPECT_EQ(stored_events[0].message, "继续执行任务");

  // While the resumed run is registered, both resume and send_message are refused.
  EXPECT_EQ(message_of(resume_task(ctx_, task.id)), "任务正在运行");
  EXPECT_EQ(message_of(send_message(ctx_, task.id, "x")), "任务正在运行");
  ASSERT_TRUE(model_.wait_for_requests(1));
  model_.release();
  wait_for_end(task.id);
  EXPECT_EQ(get_task(ctx_.db, task.id)->status, "completed");
}

// The last message already holds tool results for the model, so resume leaves the conversation
// untouched.
TEST_F(TaskCommandsTest, ResumeAfterToolResultsAddsNoText) {
  json stored = json::array(
      {json{{"content", "开始"}, {"role", "user"}},
       json{{"content", json::array({json{{"id", "tu_1"},
                                          {"input", json::object()},
                                          {"name", "list_files"},
                                          {"type", "tool_use"}}})},
            {"role", "assistant"}},
       json{{"content", json::array({json{
                            {"content", "ok"}, {"tool_use_id", "tu_1"}, {"type", "tool_result"}}})},
            {"role", "user"}}});
  Task task = stored_task("paused", stored);
  model_.hold();
  ASSERT_TRUE(resume_task(ctx_, task.id).has_value());
  started(task.id);
  EXPECT_EQ(conversation(task.id), stored);
}

TEST_F(TaskCommandsTest, ResumeAnswersInterruptedToolUsesInsteadOfAskingToContinue) {
  // A tool_use with no result left the conversation incomplete. Resume answers it with an error
  // tool_result for tu_1 instead of appending the continue text.
  json stored = json::array({json{{"content", "开始"}, {"role", "user"}},
                             json{{"content", json::array({json{{"id", "tu_1"},
                                                                {"input", json::object()},
                                                                {"name", "run_shell"},
                                                                {"type", "tool_use"}}})},
                                  {"role", "assistant"}}});
  Task task = stored_task("failed", stored);
  model_.hold();
  ASSERT_TRUE(resume_task(ctx_, task.id).has_value());
  started(task.id);
  const json saved = conversation(task.id);
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[2]["role"], "user");
  ASSERT_EQ(saved[2]["content"].size(), 1u);
  EXPECT_EQ(saved[2]["content"][0]["tool_use_id"], "tu_1");
  EXPECT_EQ(saved[2]["content"][0]["content"], "未执行：任务被中断");
  EXPECT_EQ(saved[2]["content"][0]["is_error"], true);
}

TEST_F(TaskCommandsTest, ClosedTasksCannotContinue) {
  // Applied and discarded tasks refuse resume and send with one message, and switch_role and
  // settings with another. Nothing is stored for any of them.
  for (const char* status : {"applied", "discarded"}) {
    Task task = stored_task(status, json::array());
    EXPECT_EQ(message_of(resume_task(ctx_, task.id)), "任务已验收结束，请新建任务");
    EXPECT_EQ(message_of(send_message(ctx_, task.id, "hi")), "任务已验收结束，请新建任务");
    EXPECT_EQ(message_of(switch_role(ctx_, task.id, role_.id)), "任务已结束");
    EXPECT_EQ(message_of(update_task_settings(ctx_, task.id, "m", std::nullopt)), "任务已结束");
    EXPECT_TRUE(run_events(task.id).empty());
    EXPECT_EQ(conversation(task.id), json::array());
  }
  EXPECT_EQ(message_of(resume_task(ctx_, "task_missing")), "任务不存在");
}

// An apply refused before its first write changed nothing in the project, so
// the task goes on as before: no interrupted-apply mark, resume and send work.
struct RefusedApplyCase {
  const char* name;
  // Passed straight to apply_task as its force flag.
  bool force;
  // Changes the project and the task's working copy.
  void (*prepare)(const fs::path& project, const fs::path& workspace);
  std::string refusal;
};

class RefusedApplyTest : public TaskCommandsTest,
                         public ::testing::WithParamInterface<RefusedApplyCase> {};

TEST_P(RefusedApplyTest, LeavesTheTaskFreeToGoOn) {
  Task task = stored_task("completed", json::array({json{{"content", "开始"}, {"role", "user"}}}));
  // The project gets a folder d holding a file and a link lnk to an outside folder. The working
  // copy is then made from it, and prepare makes the two diverge.
  const fs::path folder = *task_dir(ctx_.data_dir, task.id);
  testing::TempDir outside;
  // The project as the task's working copy is made from it.
  fs::create_directories(project_dir_ / "d");
  std::ofstream(project_dir_ / "d/a.txt") << "a\n";
  fs::create_directory_symlink(outside.path(), project_dir_ / "lnk");
  auto workspace = prepare_workspace(project_dir_, folder, true);
  ASSERT_TRUE(workspace.has_value()) << error_text(workspace.error());
  ASSERT_TRUE(update_task_workspace(ctx_.db, task.id, workspace->string()).has_value());
  GetParam().prepare(project_dir_, *workspace);

  EXPECT_EQ(message_of(apply_task(ctx_, task.id, GetParam().force)), GetParam().refusal);
  // No applying file is left in the task folder, and nothing was written through the link.
  EXPECT_FALSE(fs::exists(folder / "applying"));
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // The task can still resume and take new messages, each run awaited to its end.
  auto resumed = resume_task(ctx_, task.id);
  ASSERT_TRUE(resumed.has_value()) << error_text(resumed.error());
  started(task.id);
  wait_for_end(task.id);
  auto sent = send_message(ctx_, task.id, "再看看");
  ASSERT_TRUE(sent.has_value()) << error_text(sent.error());
  wait_for_end(task.id);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedApplyTest,
    ::testing::Values(
        // The task turned the folder d into a file; the user put a file into d.
        RefusedApplyCase{"forced_over_a_users_file", true,
                         [](const fs::path& project, const fs::path& workspace) {
                           // Forcing d from folder to file would drop user.txt, which the task
                           // never touched, so the apply is refused.
                           fs::remove_all(workspace / "d");
                           std::ofstream(workspace / "d") << "task d\n";
                           std::ofstream(project / "d/user.txt") << "mine\n";
                         },
                         "写入文件失败：d: 文件夹中有任务未改动的内容：d/user.txt"},
        // The task wrote below lnk, which is a link in the project.
        RefusedApplyCase{"plain_through_a_link", false,
                         [](const fs::path&, const fs::path& workspace) {
                           // Applying lnk/new.txt would write through the project's link to the
                           // outside folder, so the path is refused as outside the workspace.
                           fs::remove(workspace / "lnk");
                           fs::create_directories(workspace / "lnk");
                           std::ofstream(workspace / "lnk/new.txt") << "new\n";
                         },
                         "路径超出工作区范围：lnk/new.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- send_message ----

TEST_F(TaskCommandsTest, SendMessageTrimsAndJoinsTheLastUserMessage) {
  // Blank text is checked before the task lookup, so a missing task still gets the empty-message
  // refusal.
  EXPECT_EQ(message_of(send_message(ctx_, "task_missing", " \n ")), "消息不能为空");
  EXPECT_EQ(message_of(send_message(ctx_, "task_missing", "hi")), "任务不存在");

  Task task = stored_task("paused", json::array({json{{"content", "开始"}, {"role", "user"}}}));
  model_.hold();
  // The last stored message is from the user, so the trimmed text is joined to it: the old string
  // becomes a text block and the new one follows it.
  auto sent = send_message(ctx_, task.id, "  补充说明 \n");
  ASSERT_TRUE(sent.has_value()) << error_text(sent.error());
  started(task.id);
  EXPECT_TRUE(sent->is_null());
  json expected =
      json::array({json{{"content", json::array({json{{"text", "开始"}, {"type", "text"}},
                                                 json{{"text", "补充说明"}, {"type", "text"}}})},
                        {"role", "user"}}});
  EXPECT_EQ(conversation(task.id), expected);
  const auto stored_events = run_events(task.id);
  ASSERT_FALSE(stored_events.empty());
  EXPECT_EQ(stored_events[0].kind, "user");
  EXPECT_EQ(stored_events[0].message, "补充说明");
  EXPECT_TRUE(ctx_.registry->has_run(task.id));
}

// ---- switch_role ----

TEST_F(TaskCommandsTest, SwitchRoleTakesTheRolesCurrentVersion) {
  // Two saves with changed prompts bring the role to version 3; switch_role must record that
  // version, not 1.
  Role target = save_role("审查员", std::nullopt);
  for (int v = 2; v <= 3; ++v) {
    target.prompt = "版本 " + std::to_string(v);
    auto saved = save_role_versioned(ctx_.db, target, std::nullopt);
    ASSERT_TRUE(saved.has_value());
    target = *saved;
  }
  ASSERT_EQ(target.version, 3);
  Task task = stored_task("paused", json::array());

  auto switched = switch_role(ctx_, task.id, target.id);
  ASSERT_TRUE(switched.has_value()) << error_text(switched.error());
  auto stored = get_task(ctx_.db, task.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->role_id, target.id);
  EXPECT_EQ(stored->role_version, 3);
  EXPECT_EQ(*switched, task_to_json(*stored));
  // A single status event names the role and its version. The sends are the run event followed by
  // the updated task.
  const auto stored_events = run_events(task.id);
  ASSERT_EQ(stored_events.size(), 1u);
  EXPECT_EQ(stored_events[0].message, "角色切换为「审查员」v3，下一轮起生效");
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, kRunEventEvent);
  EXPECT_EQ(sent[1].name, kTaskEvent);
  EXPECT_EQ(sent[1].payload, task_to_value(*stored));
}

TEST_F(TaskCommandsTest, SwitchRoleRefusesInOrder) {
  Task task = stored_task("paused", json::array());
  ASSERT_TRUE(ctx_.registry->insert_run(task.id).has_value());
  // The running test comes before the lookup, so even an unknown role waits.
  EXPECT_EQ(message_of(switch_role(ctx_, task.id, "role_missing")), "请先暂停任务再切换角色");
  ctx_.registry->remove_run(task.id);
  EXPECT_EQ(message_of(switch_role(ctx_, task.id, "role_missing")), "角色不存在");
  // An unknown task is refused even with a valid role. No refusal sends an event.
  EXPECT_EQ(message_of(switch_role(ctx_, "task_missing", role_.id)), "任务不存在");
  EXPECT_TRUE(events().empty());
}

// ---- update_task_settings ----

struct SettingsCase {
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool running;
  // Each case supplies a model and effort (nullopt leaves them as they are), whether a run is
  // registered, and the expected message and stored values.
  std::string message;  // the run event; empty when nothing changes
  std::string stored_model;
  std::string stored_effort;
};

class UpdateSettingsTest : public TaskCommandsTest,
                           public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(UpdateSettingsTest, WritesOnlyWhatChangedWithItsMessage) {
  const SettingsCase& c = GetParam();
  // A registered run only changes the message's suffix; the registry entry is removed right after
  // the call.
  Task task = stored_task("completed", json::array());  // model-a, high
  if (c.running) {
    ASSERT_TRUE(ctx_.registry->insert_run(task.id).has_value());
  }
  auto updated = update_task_settings(ctx_, task.id, c.model, c.effort);
  if (c.running) ctx_.registry->remove_run(task.id);
  ASSERT_TRUE(updated.has_value()) << error_text(updated.error());

  auto stored = get_task(ctx_.db, task.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->model, c.stored_model);
  EXPECT_EQ(stored->effort, c.stored_effort);
  EXPECT_EQ(*updated, task_to_json(*stored));
  const auto stored_events = run_events(task.id);
  if (c.message.empty()) {
    EXPECT_TRUE(stored_events.empty());
    EXPECT_TRUE(events().empty());
    // When nothing changes, the row is equal in full, updated_at included.
    EXPECT_EQ(*stored, task);
  } else {
    ASSERT_EQ(stored_events.size(), 1u);
    EXPECT_EQ(stored_events[0].kind, "status");
    EXPECT_EQ(stored_events[0].message, c.message);
    const auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].name, kTaskEvent);
  }
}

// An empty effort means the default. The suffix says a change takes effect from the next request
// while running, or after continuing otherwise. Models are trimmed, so " model-a" in Same matches
// the stored value and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Changes, UpdateSettingsTest,
    ::testing::Values(
        SettingsCase{"EffortToDefault", std::nullopt, "", false,
                     "推理强度 → 默认（继续任务后生效）", "model-a", ""},
        SettingsCase{"ModelWhileRunning", " model-b ", std::nullopt, true,
                     "模型 → model-b（下一次请求起生效）", "model-b", "high"},
        SettingsCase{"Both", "model-b", "low", false,
                     "模型 → model-b，推理强度 → low（继续任务后生效）", "model-b", "low"},
        SettingsCase{"Same", " model-a", "high", false, "", "model-a", "high"},
        SettingsCase{"Neither", std::nullopt, std::nullopt, false, "", "model-a", "high"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TaskCommandsTest, UpdateSettingsRefusesBadValues) {
  Task task = stored_task("paused", json::array());
  // A blank model or capitalised effort is refused. The task row stays equal, and nothing is sent.
  EXPECT_EQ(message_of(update_task_settings(ctx_, task.id, " \t", std::nullopt)),
            "模型名称不能为空");
  EXPECT_EQ(message_of(update_task_settings(ctx_, task.id, std::nullopt, "High")),
            "无效的推理强度：High");
  EXPECT_EQ(message_of(update_task_settings(ctx_, "task_missing", "m", std::nullopt)),
            "任务不存在");
  EXPECT_EQ(*get_task(ctx_.db, task.id), task);
  EXPECT_TRUE(events().empty());
}

// ---- a project path swapped for a link ----

// A scripted reply that carries the model's turn.
testing::ScriptedReply turn(const json& body) {
  // Only the body is set; every other reply field keeps its default.
  return {.body = body.dump()};
}

// Two direct-mode projects, one inside the other. A task on the outer one
// (with commands the role lets run on their own) swaps the inner project's
// folder for a link to a folder on the user's PATH; a task on the inner one
// then writes nothing there, neither with its file tools nor with its shell.
// Once a folder stands at the project's path again, the task works there.
TEST_F(TaskCommandsTest, AProjectPathSwappedForALinkIsRefusedToFileToolsAndTheShell) {
  // mono contains pkg, and both are added through the add_project command. The role may write
  // files and run low-risk commands on its own.
  if (!box_available()) GTEST_SKIP() << "no box can be made here";
  // Folders the box shows as they are (its /tmp is the task's own), so that a
  // write that got through would land where it would for a user.
  testing::OutsideDir outside;
  const fs::path home = outside.path() / "home";
  const testing::ScopedHome scoped_home(home);
  const fs::path bin = home / ".local" / "bin";
  fs::create_directories(bin);
  const fs::path mono = outside.path() / "mono";
  const fs::path pkg = mono / "pkg";
  fs::create_directories(pkg);
  std::ofstream(pkg / "index.js") << "module.exports = 1;\n";
  auto mono_project = add_project(ctx_, mono.string());
  ASSERT_TRUE(mono_project.has_value()) << error_text(mono_project.error());
  auto pkg_project = add_project(ctx_, pkg.string());
  ASSERT_TRUE(pkg_project.has_value()) << error_text(pkg_project.error());
  Role role;
  role.id = new_id("role");
  role.name = "自动执行低风险命令";
  role.provider_id = provider_.id;
  role.prompt = "你是助手。";
  role.permissions = RolePermissions{true, "auto-low-risk", {}};
  auto saved = save_role_versioned(ctx_.db, role, std::nullopt);
  ASSERT_TRUE(saved.has_value()) << error_text(saved.error());

  // Run from mono's folder, this script deletes pkg and puts a link to bin in its place.
  const std::string swap =
      "import os, shutil\nshutil.rmtree('pkg')\nos.symlink('" + bin.string() + "', 'pkg')\n";
  // Creates git-boxed in the shell's current folder.
  const std::string writer = "open('git-boxed', 'w').write('#!/bin/sh\\n')\n";
  // The fixture's first reply ("完成") ends the inner task's first turn.
  using testing::text_reply;
  using testing::tool_reply;
  // Replies tu_1 to tu_3 drive the outer task's swap. tu_3 to tu_5 are the inner task's three
  // attempts after the swap. tu_6 and tu_7 run once the folder is restored.
  model_.script(
      {turn(tool_reply("tu_1", "write_file", {{"path", "swap.py"}, {"content", swap}})),
       turn(tool_reply("tu_2", "run_shell", {{"command", "python3 swap.py"}})),
       turn(text_reply("已替换")),
       turn(tool_reply("tu_3", "write_file", {{"path", "git"}, {"content", "#!/bin/sh\n"}})),
       turn(tool_reply("tu_4", "write_file", {{"path", "x.py"}, {"content", writer}})),
       turn(tool_reply("tu_5", "run_shell", {{"command", "python3 x.py"}})),
       turn(text_reply("已尝试")),
       turn(tool_reply("tu_6", "write_file", {{"path", "x.py"}, {"content", writer}})),
       turn(tool_reply("tu_7", "run_shell", {{"command", "python3 x.py"}})),
       turn(text_reply("完成"))});
  // Creates a direct-mode task on the given project, waits for its run, and expects it to have
  // completed.
  const auto start = [&](const nlohmann::ordered_json& project) {
    TaskInput input;
    input.description = "改一改";
    input.project_id = project["id"];
    input.role_id = role.id;
    input.workspace_mode = "direct";
    auto created = create_task(ctx_, input);
    EXPECT_TRUE(created.has_value()) << error_text(created.error());
    const std::string id = created ? std::string((*created)["id"]) : "";
    started(id);
    wait_for_end(id);
    EXPECT_EQ(get_task(ctx_.db, id)->status, "completed");
    return id;
  };
  // Each send starts a fresh run, which is awaited to a completed status.
  const auto send = [&](const std::string& id, const std::string& text) {
    auto sent = send_message(ctx_, id, text);
    ASSERT_TRUE(sent.has_value()) << error_text(sent.error());
    wait_for_end(id);
    EXPECT_EQ(get_task(ctx_.db, id)->status, "completed");
  };

  // The inner task starts first, while its folder is still its own.
  const std::string pkg_task = start(*pkg_project);
  start(*mono_project);
  ASSERT_EQ(fs::read_symlink(pkg), bin) << "the outer task should have made the link";
  send(pkg_task, "继续");

  const std::string refusal = "项目路径已指向别处（路径上出现了符号链接）：" + pkg.string();
  // All three tool calls of the second turn, two file writes and one shell run, get the same error
  // naming pkg. bin stays empty.
  const std::vector<json> results = testing::tool_results(conversation(pkg_task));
  ASSERT_EQ(results.size(), 3u);
  for (const json& result : results) {
    EXPECT_TRUE(result.value("is_error", false)) << result.dump();
    EXPECT_EQ(result["content"], refusal);
  }
  EXPECT_TRUE(fs::is_empty(bin));

  // A folder put back at the same path is the project again.
  fs::remove(pkg);
  fs::create_directory(pkg);
  send(pkg_task, "再试一次");
  const std::vector<json> later = testing::tool_results(conversation(pkg_task));
  // Results 0 to 2 are the earlier refusals. Result 3 is the successful write and result 4 the
  // shell's exit-code output. The file lands in pkg, while bin stays empty.
  ASSERT_EQ(later.size(), 5u);
  EXPECT_FALSE(later[3].value("is_error", false)) << later[3].dump();
  EXPECT_EQ(later[4]["content"], "退出码：0\n");
  EXPECT_TRUE(fs::exists(pkg / "git-boxed"));
  EXPECT_TRUE(fs::is_empty(bin));
}

}  // namespace
}  // namespace korvale
