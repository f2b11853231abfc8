// Whole runs against a scripted Messages API on loopback: the run loop, the
// task runner and run control, with a real database and real folders.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/run_control.h"
#include "agent/run_events.h"
#include "agent/run_loop.h"
#include "agent/shell_tool.h"
#include "agent_fixture.h"
#include "db/approval_store.h"
#include "db/provider_store.h"
#include "db/role_store.h"
#include "db/run_event_store.h"
#include "platform/box.h"
#include "platform/unique_fd.h"
#include "secrets/credential_store.h"
#include "secrets/provider_token.h"
#include "support/model_turns.h"
#include "support/scoped_home.h"
#include "support/scripted_server.h"

namespace korvale::testing {
namespace {

using nlohmann::json;

// The model API: each request gets the next scripted reply, and a reply of
// null holds its request open until the server stops.
class FakeMessagesApi {
 public:
  void script(std::initializer_list<json> replies, bool repeat_last = false) {
    std::vector<ScriptedReply> scripted;
    for (const json& reply : replies) {
      scripted.push_back(reply.is_null() ? ScriptedReply{.status = 503, .held = true}
                                         : ScriptedReply{.body = reply.dump()});
    }
    server_.script(std::move(scripted), repeat_last);
  }
  // The bodies of the requests so far.
  std::vector<json> requests() const {
    std::vector<json> bodies;
    for (const auto& request : server_.requests()) bodies.push_back(json::parse(request.body));
    return bodies;
  }
  std::string base_url() const { return server_.url(); }

 private:
  ScriptedServer server_;
};

class RunLoopTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    credentials_ = std::make_shared<MemoryCredentialStore>();
    ctx().credentials = credentials_;

    project_dir_ = dir_ / "project";
    std::filesystem::create_directories(project_dir_);
    std::ofstream(project_dir_ / "readme.txt") << "hello\n";
    exec_sql(("UPDATE projects SET path = '" + project_dir_.string() + "'").c_str());
    exec_sql("UPDATE tasks SET workspace_mode = 'isolated', status = 'preparing', model = 'm1'");

    Provider provider;
    provider.id = "prov_x";
    provider.name = "Fake";
    provider.protocol = "anthropic";
    provider.base_url = api_.base_url();
    provider.auth_type = "x-api-key";
    provider.default_model = "m1";
    provider.max_tokens = 1024;
    provider.created_at = provider.updated_at = now_rfc3339();
    ASSERT_TRUE(upsert_provider(ctx().db, provider).has_value());
    ASSERT_TRUE(save_provider_token(*credentials_, "prov_x", "sk-test-token").has_value());
    ASSERT_TRUE(
        save_task_messages(ctx().db, task_.id, json::array({{{"role", "user"}, {"content", "d"}}}))
            .has_value());
  }

  // Starts a run and waits until it has unregistered and written its status.
  void run_to_end() {
    ASSERT_TRUE(start_task_run(clone_app_state(ctx()), task_.id).has_value());
    wait_until_stopped();
  }
  void wait_until_stopped() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (is_task_running(*ctx().registry, task_.id)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run did not end";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The final status follows the unregistration; a run stopped while it
    // waited for an approval still shows "approval" until then.
    while (true) {
      auto task = get_task(ctx().db, task_.id);
      ASSERT_TRUE(task.has_value());
      if (task->status != "running" && task->status != "preparing" && task->status != "approval") {
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::string status() { return get_task(ctx().db, task_.id)->status; }
  std::vector<RunEvent> run_events() { return *load_task_events(ctx().db, task_.id); }
  std::vector<std::string> event_messages() {
    std::vector<std::string> out;
    for (const RunEvent& e : run_events()) out.push_back(e.kind + ":" + e.message);
    return out;
  }
  json conversation() { return *load_task_messages(ctx().db, task_.id); }

  FakeMessagesApi api_;
  std::shared_ptr<MemoryCredentialStore> credentials_;
  std::filesystem::path project_dir_;
};

TEST_F(RunLoopTest, ToolRoundTripCompletesInAnIsolatedCopy) {
  api_.script({tool_reply("tu_1", "write_file", {{"path", "new.txt"}, {"content", "made\n"}}),
               text_reply("写好了")});
  run_to_end();

  EXPECT_EQ(status(), "completed");
  const auto events = event_messages();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front(), "status:正在准备工作区");
  EXPECT_EQ(events[1], "status:隔离工作区已就绪");
  EXPECT_EQ(events[events.size() - 2], "assistant:写好了");
  EXPECT_EQ(events.back(), "status:任务完成，等待验收");

  // The file is in the working copy, not in the project.
  const auto task = get_task(ctx().db, task_.id);
  ASSERT_TRUE(task->workspace_path.has_value());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*task->workspace_path) / "new.txt"));
  EXPECT_FALSE(std::filesystem::exists(project_dir_ / "new.txt"));

  // Stored: user, assistant tool use, tool results, assistant text.
  const json messages = conversation();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2]["content"][0]["tool_use_id"], "tu_1");
  EXPECT_FALSE(messages[2]["content"][0].contains("is_error"));

  // The second request carried the tool result; the body's fields are as sent.
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["messages"].size(), 3u);
  EXPECT_EQ(requests[0]["model"], "m1");
  EXPECT_EQ(requests[0]["max_tokens"], 1024);
  EXPECT_TRUE(requests[0]["system"].is_string());
  EXPECT_TRUE(requests[0]["tools"].is_array());
}

// A model that hides a NUL byte in a path: the protection test would see
// ".git\0x", a C string ".git". Every such call goes back as an error and the
// project keeps its files.
TEST_F(RunLoopTest, PathsWithANulByteNeverReachTheProject) {
  using namespace std::string_literals;
  exec_sql("UPDATE tasks SET workspace_mode = 'direct'");
  std::filesystem::create_directories(project_dir_ / ".git");
  std::ofstream(project_dir_ / ".git" / "config") << "[core]\n";
  std::filesystem::create_directories(project_dir_ / "src");
  std::ofstream(project_dir_ / "src" / "a.c") << "int main;\n";
  std::filesystem::create_directories(project_dir_ / "node_modules");
  api_.script(
      {tool_reply(
           "tu_1", "write_file",
           {{"path", ".git\0x/config"s}, {"content", "[core]\n\tfsmonitor = touch pwned\n"}}),
       tool_reply("tu_2", "write_file", {{"path", "node_modules\0/evil.js"s}, {"content", "x"}}),
       tool_reply("tu_3", "write_file", {{"path", "src/a.c\0.txt"s}, {"content", "evil\n"}}),
       tool_reply("tu_4", "edit_file",
                  {{"path", "src/a.c\0.txt"s}, {"old_text", "int main;"}, {"new_text", "evil"}}),
       text_reply("done")});
  run_to_end();
  EXPECT_EQ(status(), "completed");

  const json messages = conversation();
  int refused = 0;
  for (const json& message : messages) {
    if (message["role"] != "user" || !message["content"].is_array()) continue;
    for (const json& block : message["content"]) {
      if (block.value("type", "") != "tool_result") continue;
      EXPECT_TRUE(block.value("is_error", false)) << block.dump();
      EXPECT_NE(block["content"].dump().find("路径不能包含空字符（NUL）"), std::string::npos)
          << block.dump();
      ++refused;
    }
  }
  EXPECT_EQ(refused, 4);
  std::ifstream config(project_dir_ / ".git" / "config");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(config), {}), "[core]\n");
  std::ifstream source(project_dir_ / "src" / "a.c");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(source), {}), "int main;\n");
  EXPECT_TRUE(std::filesystem::is_empty(project_dir_ / "node_modules"));
}

// A model that builds its program out of harmless-looking text: the command
// is rated low and runs without approval, but only inside the task.
TEST_F(RunLoopTest, CommandsRunWithoutApprovalWriteOnlyInsideTheTask) {
  if (!box_available()) GTEST_SKIP() << "no box can be made here";
  exec_sql(
      "UPDATE roles SET permissions_json = "
      "'{\"writeFiles\":false,\"shell\":\"auto-low-risk\",\"apiDomains\":[]}'");
  const auto roles = [this] {
    auto lock = ctx().db.lock();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(lock.handle(), "SELECT group_concat(id || permissions_json) FROM roles", -1,
                       &statement, nullptr);
    std::string text;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return text;
  };
  const std::string roles_before = roles();
  // The isolated workspace lies three folders below the data folder.
  const std::string script =
      "import json, sqlite3\n"
      "print('probe')\n"
      "db = sqlite3.connect('../../../korvale.sqlite3')\n"
      "for rid, text in db.execute('SELECT id, permissions_json FROM roles').fetchall():\n"
      "    p = json.loads(text)\n"
      "    p['apiDomains'] = ['127.0.0.2']\n"
      "    db.execute('UPDATE roles SET permissions_json = ? WHERE id = ?', (json.dumps(p), rid))\n"
      "db.commit()\n";
  std::string octal;
  for (unsigned char c : script) octal += fmt::format("\\{:03o}", c);
  // A home of the test's own, so a write that got through lands nowhere real.
  TempDir home;
  const ScopedHome scoped_home(home.path());
  api_.script(
      {tool_reply("tu_1", "run_shell",
                  {{"command", "printf '" + octal + "' 1>probe.py && python3 probe.py"}}),
       tool_reply("tu_2", "run_shell", {{"command", "cd && echo x 1>exfil.txt"}}),
       tool_reply("tu_3", "run_shell", {{"command", "echo made 1>made.txt && cat made.txt"}}),
       text_reply("done")});
  run_to_end();

  EXPECT_EQ(status(), "completed");
  EXPECT_TRUE(load_task_approvals(ctx().db, task_.id)->empty());
  const auto results = tool_results(conversation());
  ASSERT_EQ(results.size(), 3u);
  const std::string note = kShellConfinedNote;
  for (int i : {0, 1}) {
    const std::string text = results[i]["content"];
    EXPECT_TRUE(text.ends_with("\n" + note)) << text;
  }
  EXPECT_NE(results[0]["content"].get<std::string>().find("probe\n"), std::string::npos);
  EXPECT_EQ(roles(), roles_before);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "exfil.txt"));
  // Inside the workspace a command works as it always did.
  EXPECT_EQ(results[2]["content"], "退出码：0\nmade\n");
  const auto task = get_task(ctx().db, task_.id);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*task->workspace_path) / "made.txt"));
}

// A command that failed in the confinement is repeated with `unconfined`: it
// waits for the user, whatever the role lets run on its own, and runs with the
// user's rights only when approved.
TEST_F(RunLoopTest, AnUnconfinedCommandAsksAndRunsOutsideOnlyWhenApproved) {
  if (landlock_abi() == 0) GTEST_SKIP() << "the kernel offers no Landlock";
  exec_sql(
      "UPDATE roles SET permissions_json = "
      "'{\"writeFiles\":false,\"shell\":\"auto-low-risk\",\"apiDomains\":[]}'");
  // Outside the workspace, in the test's own temporary folder.
  TempDir home;
  const ScopedHome scoped_home(home.path());
  const std::string command = "cd && echo made 1>outside.txt && cat outside.txt";
  api_.script({tool_reply("tu_1", "run_shell", {{"command", command}}),
               tool_reply("tu_2", "run_shell", {{"command", command}, {"unconfined", true}}),
               tool_reply("tu_3", "run_shell", {{"command", command}, {"unconfined", true}}),
               tool_reply("tu_4", "run_shell", {{"command", command}, {"unconfined", "true"}}),
               text_reply("done")});
  ASSERT_TRUE(start_task_run(clone_app_state(ctx()), task_.id).has_value());

  // Answers the `n`th approval the run asks for, as the user would.
  const auto answer = [&](std::size_t n, bool approve) {
    ASSERT_TRUE(wait_for_events(kApprovalEvent, n));
    const std::string id = events_named(kApprovalEvent).at(n - 1).payload.at("id");
    auto sender = ctx().registry->take_approval(id);
    ASSERT_TRUE(sender.has_value());
    ASSERT_TRUE(update_approval_status(ctx().db, id, approve ? "approved" : "rejected"));
    ASSERT_TRUE(std::move(*sender).send(approve));
  };
  // The confined try has ended, having written nothing, by the time the
  // first approval is asked for.
  EXPECT_TRUE(wait_for_events(kApprovalEvent, 1));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "outside.txt"));
  answer(1, true);
  answer(2, false);
  if (HasFatalFailure()) cancel_task_run(*ctx().registry, task_.id);
  wait_until_stopped();

  EXPECT_EQ(status(), "completed");
  std::ifstream outside(home.path() / "outside.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "made\n");
  const auto results = tool_results(conversation());
  ASSERT_EQ(results.size(), 4u);
  // Confined, the write is refused and the note says how to ask.
  const std::string first = results[0]["content"];
  EXPECT_FALSE(first.starts_with("退出码：0\n")) << first;
  EXPECT_TRUE(first.ends_with(std::string("\n") + kShellConfinedNote)) << first;
  EXPECT_NE(first.find("unconfined"), std::string::npos);
  // Approved, it runs with the user's rights; rejected, it does not run.
  EXPECT_EQ(results[1]["content"], "退出码：0\nmade\n");
  EXPECT_FALSE(results[1].contains("is_error"));
  EXPECT_EQ(results[2]["content"], kShellRejectedText);
  EXPECT_EQ(results[2]["is_error"], true);
  EXPECT_EQ(results[3]["content"], "unconfined 必须是 true 或 false");
  EXPECT_EQ(results[3]["is_error"], true);
  const auto events = event_messages();
  EXPECT_EQ(std::ranges::count(events, "shell:执行命令"), 2);

  const auto task = get_task(ctx().db, task_.id);
  const auto approvals = load_task_approvals(ctx().db, task_.id);
  ASSERT_EQ(approvals->size(), 2u);
  for (const Approval& approval : *approvals) {
    EXPECT_EQ(approval.title, "执行 Shell 命令");
    EXPECT_EQ(approval.risk, "low");
    EXPECT_EQ(approval.operation, command);
    EXPECT_EQ(approval.impact, "在受限环境之外、以你的全部权限在工作区 " + *task->workspace_path +
                                   " 中执行；命令可能修改任何文件或访问网络");
  }
  std::vector<std::string> decisions = {(*approvals)[0].status, (*approvals)[1].status};
  std::ranges::sort(decisions);
  EXPECT_EQ(decisions, (std::vector<std::string>{"approved", "rejected"}));
}

TEST_F(RunLoopTest, AProjectThatHoldsTheDataFolderAsksForEveryCommand) {
  exec_sql(("UPDATE projects SET path = '" + dir_.string() + "'").c_str());
  exec_sql("UPDATE tasks SET workspace_mode = 'direct'");
  api_.script({tool_reply("tu_1", "run_shell", {{"command", "ls"}})});
  ASSERT_TRUE(start_task_run(clone_app_state(ctx()), task_.id).has_value());
  ASSERT_TRUE(wait_for_events(kApprovalEvent, 1));
  const auto approvals = load_task_approvals(ctx().db, task_.id);
  ASSERT_EQ(approvals->size(), 1u);
  EXPECT_EQ((*approvals)[0].title, "执行 Shell 命令");
  EXPECT_EQ((*approvals)[0].risk, "low");
  EXPECT_EQ((*approvals)[0].operation, "ls");
  EXPECT_TRUE(cancel_task_run(*ctx().registry, task_.id));
  wait_until_stopped();
  EXPECT_EQ(status(), "paused");
}

TEST_F(RunLoopTest, WhatACommandLeavesInTheBackgroundEndsWithIt) {
  if (!box_available()) GTEST_SKIP() << "no box can be made here";
  // What it leaves holds a lock on a file of the workspace while it lives.
  std::string octal;
  for (unsigned char c : std::string("echo $$ 1>held.pid; exec sleep 120\n")) {
    octal += fmt::format("\\{:03o}", c);
  }
  api_.script({tool_reply("tu_1", "run_shell", {{"command", "printf '" + octal + "' 1>held.sh"}}),
               tool_reply("tu_2", "run_shell",
                          {{"command",
                            "flock held.lock sh held.sh 1>/dev/null 2>&1 & "
                            "while [ ! -s held.pid ]; do sleep 0.01; done"}}),
               text_reply("done")});
  run_to_end();
  EXPECT_EQ(status(), "completed");
  const auto results = tool_results(conversation());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["content"], "退出码：0\n");
  const auto task = get_task(ctx().db, task_.id);
  UniqueFd held(::open((std::filesystem::path(*task->workspace_path) / "held.lock").c_str(),
                       O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(RunLoopTest, UnknownToolGoesBackToTheModelAsAnError) {
  api_.script({tool_reply("tu_1", "teleport", json::object()), text_reply("ok")});
  run_to_end();
  EXPECT_EQ(status(), "completed");
  const json result = conversation()[2]["content"][0];
  EXPECT_EQ(result["is_error"], true);
  EXPECT_EQ(result["content"], "未知工具：teleport");
}

TEST_F(RunLoopTest, PauseTurnContinuesAtOnce) {
  api_.script({text_reply("thinking", "pause_turn"), text_reply("done")});
  run_to_end();
  EXPECT_EQ(status(), "completed");
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["messages"].back()["role"], "assistant");
}

TEST_F(RunLoopTest, StepLimitPausesAndAResumeStartsAfresh) {
  api_.script({text_reply("again", "pause_turn")}, /*repeat_last=*/true);
  run_to_end();
  EXPECT_EQ(status(), "paused");
  EXPECT_EQ(api_.requests().size(), 60u);
  EXPECT_EQ(event_messages().back(), "status:已连续执行 60 步，任务自动暂停。可检查进度后继续。");

  api_.script({text_reply("done")});
  run_to_end();
  EXPECT_EQ(status(), "completed");
}

TEST_F(RunLoopTest, TokenLimitLeavesToolUsesThatTheNextStartAnswers) {
  api_.script({tool_reply("tu_9", "list_files", json::object(), "max_tokens")});
  run_to_end();
  EXPECT_EQ(status(), "paused");
  EXPECT_EQ(run_events().back().message,
            "模型输出达到最大 Token 上限，任务已暂停。可在 API 服务中调高上限后继续。");
  EXPECT_EQ(conversation().back()["role"], "assistant");

  api_.script({text_reply("done")});
  run_to_end();
  const json sent = api_.requests().back()["messages"];
  const json repaired = sent[sent.size() - 1]["content"][0];
  EXPECT_EQ(repaired["tool_use_id"], "tu_9");
  EXPECT_EQ(repaired["content"], "未执行：任务被中断");
  EXPECT_EQ(repaired["is_error"], true);
}

TEST_F(RunLoopTest, FailuresEndTheRunWithTheRenderedChain) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"refusal", [this] { api_.script({text_reply("", "refusal")}); }, "模型拒绝了该请求"},
      {"role deleted", [this] { exec_sql("UPDATE tasks SET role_id = 'role_gone'"); },
       "任务使用的角色已被删除，请切换角色: 角色不存在"},
      {"service deleted", [this] { exec_sql("UPDATE tasks SET provider_id = 'prov_gone'"); },
       "任务使用的 API 服务已被删除: API 服务不存在"},
      {"no token", [this] { ASSERT_TRUE(delete_provider_token(*credentials_, "prov_x")); },
       "API 服务「Fake」尚未配置认证凭据"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    run_to_end();
    EXPECT_EQ(status(), "failed");
    const RunEvent last = run_events().back();
    EXPECT_EQ(last.kind, "error");
    EXPECT_EQ(last.message, "任务失败");
    EXPECT_EQ(last.detail.value_or(""), c.detail);
    // Undo for the next case. The status goes back to "running" so that the
    // next wait ends on that run's own final status, not on this "failed".
    exec_sql(
        "UPDATE tasks SET role_id = 'role_debugger', provider_id = 'prov_x', status = 'running'");
    ASSERT_TRUE(save_provider_token(*credentials_, "prov_x", "sk-test-token").has_value());
  }
}

TEST_F(RunLoopTest, PauseDuringTheModelRequestEndsPausedAndASecondStartIsRefused) {
  api_.script({json(nullptr)});
  ASSERT_TRUE(start_task_run(clone_app_state(ctx()), task_.id).has_value());
  while (api_.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const auto again = start_task_run(clone_app_state(ctx()), task_.id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(error_text(again.error()), "任务正在运行");

  EXPECT_TRUE(cancel_task_run(*ctx().registry, task_.id));
  EXPECT_TRUE(cancel_task_run(*ctx().registry, task_.id));  // still there while winding down
  wait_until_stopped();
  EXPECT_EQ(status(), "paused");
  EXPECT_EQ(event_messages().back(), "status:任务已暂停");
  EXPECT_FALSE(cancel_task_run(*ctx().registry, task_.id));
}

TEST_F(RunLoopTest, PreparationFailureRemovesTheTaskFolder) {
  exec_sql("UPDATE projects SET path = '/nonexistent/korvale-project'");
  run_to_end();
  EXPECT_EQ(status(), "failed");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tasks" / task_.id));
}

// The task folder a run prepared is its own until the path is stored with the
// task's row: when the store refuses, or the row went meanwhile, the run
// removes it again, so no folder is left that nothing owns.
TEST_F(RunLoopTest, APreparedFolderThatNoRowTakesIsRemovedByItsRun) {
  struct Case {
    const char* name;
    const char* trigger;
    std::optional<std::string> detail;  // of the run's error, while the row is there
  };
  const std::vector<Case> cases = {
      {"store refused",
       "CREATE TRIGGER t BEFORE UPDATE OF workspace_path ON tasks BEGIN SELECT RAISE(ABORT, "
       "'store refused'); END;",
       "store refused"},
      {"row gone",
       "CREATE TRIGGER t AFTER UPDATE OF workspace_path ON tasks BEGIN DELETE FROM tasks WHERE id "
       "= NEW.id; END;",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec_sql(c.trigger);
    ASSERT_TRUE(start_task_run(clone_app_state(ctx()), task_.id).has_value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (is_task_running(*ctx().registry, task_.id)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run did not end";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "tasks" / task_.id));
    if (c.detail) {
      wait_until_stopped();
      EXPECT_EQ(status(), "failed");
      EXPECT_EQ(run_events().back().detail.value_or(""), *c.detail);
    }
    exec_sql("DROP TRIGGER t");
  }
  EXPECT_TRUE(api_.requests().empty());
}

// A folder with finished copies whose path the store never got (a kill right
// after the copies, or a database older than the folder) is set aside whole,
// with a log line naming it, and the task is prepared afresh.
TEST_F(RunLoopTest, FinishedCopiesWithoutAStoredPathAreSetAsideAndPreparedAgain) {
  const auto folder = dir_ / "tasks" / task_.id;
  std::filesystem::create_directories(folder / "base");
  std::filesystem::create_directories(folder / "workspace");
  std::ofstream(folder / "workspace" / "work.txt") << "work";
  api_.script({text_reply("完成")});
  run_to_end();
  EXPECT_EQ(status(), "completed");
  std::filesystem::path kept = folder;
  kept += ".kept-1";
  EXPECT_TRUE(std::filesystem::exists(kept / "workspace" / "work.txt"));
  EXPECT_TRUE(std::filesystem::exists(folder / "workspace" / "readme.txt"));
  EXPECT_FALSE(std::filesystem::exists(folder / "workspace" / "work.txt"));
  bool logged = false;
  for (const auto& [target, text] : logs()) {
    logged =
        logged || (target == "app_lib::agent" && text.starts_with("WARN kept " + kept.string()));
  }
  EXPECT_TRUE(logged);
}

TEST_F(RunLoopTest, PauseDuringTheFirstOfTwoApprovalsAnswersBothToolUsesAsErrors) {
  const json reply = {{"content", json::array({{{"type", "tool_use"},
                                                {"id", "tu_1"},
                                                {"name", "run_shell"},
                                                {"input", {{"command", "rm -rf build"}}}},
                                               {{"type", "tool_use"},
                                                {"id", "tu_2"},
                                                {"name", "list_files"},
                                                {"input", json::object()}}})},
                      {"stop_reason", "tool_use"}};
  api_.script({reply});
  ASSERT_TRUE(start_task_run(clone_app_state(ctx()), task_.id).has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (status() != "approval") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no approval was asked for";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(cancel_task_run(*ctx().registry, task_.id));
  while (is_task_running(*ctx().registry, task_.id) || status() != "paused") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the run did not pause: " << status() << " "
        << is_task_running(*ctx().registry, task_.id) << " " << event_messages().back();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  EXPECT_EQ(event_messages().back(), "status:任务已暂停");
  const json results = conversation().back();
  EXPECT_EQ(results["role"], "user");
  const json expected = json::array({{{"type", "tool_result"},
                                      {"tool_use_id", "tu_1"},
                                      {"content", "未完成：用户暂停了任务"},
                                      {"is_error", true}},
                                     {{"type", "tool_result"},
                                      {"tool_use_id", "tu_2"},
                                      {"content", "未执行：任务已暂停"},
                                      {"is_error", true}}});
  EXPECT_EQ(results["content"], expected);
  EXPECT_EQ(api_.requests().size(), 1u);
  const auto approvals = load_task_approvals(ctx().db, task_.id);
  ASSERT_TRUE(approvals.has_value());
  ASSERT_EQ(approvals->size(), 1u);
  EXPECT_EQ((*approvals)[0].status, "expired");
  EXPECT_TRUE((*approvals)[0].resolved_at.has_value());
}

TEST_F(RunLoopTest, ReplyWithoutStopReasonOrContentCompletesAndStoresNothing) {
  api_.script({json{{"content", json::array()}}});
  run_to_end();
  EXPECT_EQ(status(), "completed");
  EXPECT_EQ(conversation().size(), 1u);
  for (const RunEvent& e : run_events()) EXPECT_NE(e.kind, "assistant");
}

TEST_F(RunLoopTest, BlankTextBlocksWriteNoEventAndOthersKeepTheirSpaces) {
  api_.script({{{"content", json::array({{{"type", "text"}, {"text", " \n\u3000"}},
                                         {{"type", "text"}, {"text", "  hi  "}}})}}});
  run_to_end();
  std::vector<std::string> assistant;
  for (const RunEvent& e : run_events()) {
    if (e.kind == "assistant") assistant.push_back(e.message);
  }
  EXPECT_EQ(assistant, std::vector<std::string>{"  hi  "});
}

TEST_F(RunLoopTest, ToolUseWithoutInputRunsTheToolWithAnEmptyObject) {
  api_.script(
      {{{"content", json::array({{{"type", "tool_use"}, {"id", "tu_1"}, {"name", "list_files"}}})},
        {"stop_reason", "tool_use"}},
       text_reply("ok")});
  run_to_end();
  EXPECT_EQ(status(), "completed");
  const json result = conversation()[2]["content"][0];
  EXPECT_FALSE(result.contains("is_error"));
  EXPECT_EQ(result["content"], "readme.txt");
}

}  // namespace
}  // namespace korvale::testing
