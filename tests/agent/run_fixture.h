#pragma once
// Whole runs against a scripted Messages API on loopback: a task of a real
// database with a project folder, a provider whose base URL is the scripted
// server and a token in memory.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/run_control.h"
#include "agent/run_loop.h"
#include "agent_fixture.h"
#include "db/provider_store.h"
#include "db/run_event_store.h"
#include "db/task_store.h"
#include "secrets/credential_store.h"
#include "secrets/provider_token.h"
#include "support/model_turns.h"
#include "support/scoped_home.h"
#include "support/scripted_server.h"

namespace korvale::testing {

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
  void script_list(const std::vector<json>& replies) {
    std::vector<ScriptedReply> scripted;
    for (const json& reply : replies) scripted.push_back({.body = reply.dump()});
    server_.script(std::move(scripted), false);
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

}  // namespace korvale::testing
