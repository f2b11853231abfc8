/*
 * Checks how dispatch_command routes a command name. Unknown names return false with no reply.
 * Main-thread commands reply once before dispatch returns. The names is_async_command lists are
 * handed as one job to the given AsyncRunner and reply only when that job runs. HeldJobs stands in
 * for the runner so a test decides when a job runs, while WorkerPool runs jobs on other threads.
 * Argument checks are traced through exact error text: keys are read in table order, the first bad
 * key is named, and a failed check stops the command before its body touches the database or emits
 * events.
 */
#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.h"
#include "commands/worker_pool.h"
#include "db/approval_store.h"
#include "db/project_store.h"

namespace korvale {
namespace {

using nlohmann::json;
using testing::CommandTest;

// Each test gets the CommandTest fixture: a fresh database in its own temporary folder, an
// in-memory credential store and a recording event log.
class Dispatch : public CommandTest {};

// A runner that keeps the jobs until the test runs them.
struct HeldJobs {
  // Kept in submission order; a job runs only when a test calls it, so any reply it gives comes
  // after dispatch_command has returned.
  std::vector<std::function<void()>> jobs;
  // The runner captures this, so the HeldJobs must outlive every call to it.
  AsyncRunner runner() {
    return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
};

TEST_F(Dispatch, UnknownNamesAreNotHandledAndNeverReplied) {
  // Names match exactly: a case change, a leading or trailing space, a missing letter, an extra
  // suffix and the empty name all miss.
  for (const char* name :
       {"List_tasks", "list_tasks ", " list_tasks", "", "list_task", "update_task_settingsx"}) {
    int replies = 0;
    HeldJobs held;
    bool handled = dispatch_command(
        ctx_, name, json::object(), [&](CommandReply) { ++replies; }, held.runner());
    // An unknown name is neither replied to nor queued, so the caller must report it itself.
    EXPECT_FALSE(handled) << name;
    EXPECT_EQ(replies, 0);
    EXPECT_TRUE(held.jobs.empty());
  }
  // run's reply for an unknown name carries the same text command_not_found_text builds from the
  // name as given, spaces included.
  EXPECT_EQ(error("List_tasks"), "Command List_tasks not found");
  EXPECT_EQ(command_not_found_text("x y"), "Command x y not found");
}

// list_tasks runs on the calling thread: the reply callback fires once inside dispatch_command and
// the runner is never used.
TEST_F(Dispatch, MainThreadCommandRepliesOnceBeforeReturning) {
  int replies = 0;
  CommandReply got;
  HeldJobs held;
  bool handled = dispatch_command(
      ctx_, "list_tasks", json::object(),
      [&](CommandReply reply) {
        ++replies;
        got = std::move(reply);
      },
      held.runner());
  EXPECT_TRUE(handled);
  EXPECT_EQ(replies, 1);
  EXPECT_TRUE(held.jobs.empty());
  ASSERT_TRUE(got.ok);
  // An empty database lists as an empty array, not null.
  EXPECT_EQ(got.value, nlohmann::ordered_json::array());
}

// apply_task is asynchronous: dispatch only queues the job, and the argument checks happen when
// the job runs.
TEST_F(Dispatch, AsynchronousCommandReadsItsArgumentsInTheJob) {
  int replies = 0;
  CommandReply got;
  HeldJobs held;
  {
    // The job must own its arguments: the host's copy is gone before it runs.
    json args{{"id", "task_x"}};
    bool handled = dispatch_command(
        ctx_, "apply_task", args,
        [&](CommandReply reply) {
          ++replies;
          got = std::move(reply);
        },
        held.runner());
    EXPECT_TRUE(handled);
  }
  // Nothing has replied yet, although args has already gone out of scope.
  EXPECT_EQ(replies, 0);
  ASSERT_EQ(held.jobs.size(), 1u);
  // The job gives the single reply; it fails on the missing force key, so id was read from the
  // job's own copy and passed.
  held.jobs[0]();
  EXPECT_EQ(replies, 1);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error,
            "invalid args `force` for command `apply_task`: command apply_task missing required "
            "key force");
}

// Exactly these seven names are asynchronous; the others sampled, including a name no command has,
// are not.
TEST_F(Dispatch, SevenCommandsRunAsynchronously) {
  const std::vector<std::string> async = {"test_provider", "fetch_models", "remove_project",
                                          "get_task_diff", "apply_task",   "discard_task",
                                          "delete_task"};
  for (const auto& name : async) EXPECT_TRUE(is_async_command(name)) << name;
  for (const char* name : {"list_providers", "save_provider", "resolve_approval", "create_task",
                           "list_approvals", "nothing"}) {
    EXPECT_FALSE(is_async_command(name)) << name;
  }
}

TEST_F(Dispatch, WorkerPoolRunsAsynchronousCommandsOffTheCallingThread) {
  // Two worker threads; the reply arrives on one of them, so the test waits on the condition
  // variable instead of checking right after dispatch returns.
  WorkerPool pool(2);
  std::mutex mutex;
  std::condition_variable done;
  std::optional<CommandReply> got;
  std::thread::id replied_on;
  bool handled = dispatch_command(
      ctx_, "delete_task", json::object(),
      [&](CommandReply reply) {
        std::lock_guard lock(mutex);
        got = std::move(reply);
        replied_on = std::this_thread::get_id();
        done.notify_all();
      },
      pool.runner());
  ASSERT_TRUE(handled);
  std::unique_lock lock(mutex);
  // The predicate covers spurious wakeups and a reply that landed before the wait began.
  done.wait(lock, [&] { return got.has_value(); });
  EXPECT_NE(replied_on, std::this_thread::get_id());
  // delete_task fails in its job on the missing id, giving the same argument text as a main-thread
  // command would.
  EXPECT_EQ(got->error,
            "invalid args `id` for command `delete_task`: command delete_task missing required key "
            "id");
}

// One worker and three jobs that each block until all three have started: the count reaches kJobs
// only if the pool starts a job without waiting for a busy worker to free up.
TEST(WorkerPool, JobsNeverWaitForBusyWorkers) {
  constexpr int kJobs = 3;
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int together = 0;
  {
    WorkerPool pool(1);
    // Each job holds its worker until all of them run at the same time (or
    // gives up after a while, so that a failure does not hang the test).
    for (int i = 0; i < kJobs; ++i) {
      pool.submit([&] {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        // With a predicate, wait_for returns false after five seconds if the others never start,
        // which leaves together short of kJobs.
        if (changed.wait_for(lock, std::chrono::seconds(5), [&] { return started == kJobs; })) {
          ++together;
        }
      });
    }
  }
  // Read after the pool's scope closes; the count relies on the pool's destruction waiting for its
  // jobs.
  EXPECT_EQ(together, kJobs);
}

// The unrelated key is ignored; the absent one is reported with both the command and the key.
TEST_F(Dispatch, MissingKeyNamesCommandAndKey) {
  EXPECT_EQ(error("pause_task", json{{"other", 1}}),
            "invalid args `id` for command `pause_task`: command pause_task missing required key "
            "id");
}

TEST_F(Dispatch, ArgumentsAreReadInTableOrder) {
  // Both are wrong; "id" comes first.
  EXPECT_EQ(error("switch_role", json{{"id", 1}}),
            "invalid args `id` for command `switch_role`: invalid type: integer `1`, expected a "
            "string");
  // id passes here, and a null text is a type error for a required string, not an absent key.
  EXPECT_EQ(error("send_message", json{{"id", "t"}, {"text", nullptr}}),
            "invalid args `text` for command `send_message`: invalid type: null, expected a "
            "string");
}

// model is optional: absent or null passes, but a present non-string fails the type check.
TEST_F(Dispatch, UpdateTaskSettingsTakesAbsentOrNullModelButRefusesANumber) {
  EXPECT_EQ(error("update_task_settings", json{{"id", "t"}, {"model", 5}}),
            "invalid args `model` for command `update_task_settings`: invalid type: integer `5`, "
            "expected a string");
  // These reach the body, so whatever they reply is no argument error.
  for (const json& args : {json{{"id", "t"}}, json{{"id", "t"}, {"model", nullptr}},
                           json{{"id", "t"}, {"model", nullptr}, {"effort", nullptr}}}) {
    CommandReply reply = run("update_task_settings", args);
    EXPECT_FALSE(reply.error.starts_with("invalid args")) << reply.error;
  }
}

// A string "true" is not coerced to a boolean; the check fails before the body, so the stored
// approval stays pending and no event is emitted.
TEST_F(Dispatch, ResolveApprovalWithTextualBooleanLeavesTheApprovalUntouched) {
  Task task = add_task("proj_x", "role_x", "prov_x");
  Approval approval{.id = new_id("appr"),
                    .task_id = task.id,
                    .title = "t",
                    .operation = "op",
                    .risk = "high",
                    .impact = "i",
                    .status = "pending",
                    .created_at = now_rfc3339()};
  ASSERT_TRUE(insert_approval(ctx_.db, approval).has_value());
  EXPECT_EQ(error("resolve_approval", json{{"id", approval.id}, {"approve", "true"}}),
            "invalid args `approve` for command `resolve_approval`: invalid type: string "
            "\"true\", expected a boolean");
  auto stored = get_approval(ctx_.db, approval.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, "pending");
  EXPECT_TRUE(events().empty());
}

// Record arguments: a null record, a missing field inside it and an absent key each stop with an
// argument error naming input.
TEST_F(Dispatch, InputRecordErrorsStopBeforeTheBody) {
  EXPECT_EQ(error("create_task", json{{"input", nullptr}}),
            "invalid args `input` for command `create_task`: invalid type: null, expected struct "
            "TaskInput");
  EXPECT_EQ(error("save_provider", json{{"input", json{{"name", "n"}}}}),
            "invalid args `input` for command `save_provider`: missing field `baseUrl`");
  EXPECT_EQ(error("fetch_models", json::object()),
            "invalid args `input` for command `fetch_models`: command fetch_models missing "
            "required key input");
}

// Deleting a role that does not exist still succeeds, and a body with no value replies JSON null
// rather than an empty object.
TEST_F(Dispatch, SuccessWithoutValueRepliesNull) {
  CommandReply reply = run("delete_role", json{{"id", "role_missing"}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(reply.value.dump(), "null");
}

// The credential store is made to fail on use; the reply starts with the command's own prefix and
// still carries the store's message.
TEST_F(Dispatch, BodyFailureRendersTheWholeChain) {
  credentials_->set_failure("locked");
  CommandReply reply = run("save_provider", json{{"input",
                                                  {{"name", "n"},
                                                   {"baseUrl", "https://api.example.com"},
                                                   {"authType", "bearer"},
                                                   {"defaultModel", "m"},
                                                   {"maxTokens", 1000},
                                                   {"token", "secret-token-123"}}}});
  ASSERT_FALSE(reply.ok);
  EXPECT_TRUE(reply.error.starts_with("保存凭据失败: ")) << reply.error;
  EXPECT_NE(reply.error.find("locked"), std::string::npos) << reply.error;
}

// Stored records come back with id as their first key and dump exactly as task_to_json and
// project_to_json do, so key order is part of the reply.
TEST_F(Dispatch, ListCommandsReplyStoredRecordsInDeclaredKeyOrder) {
  Task task = add_task("proj_x", "role_x", "prov_x");
  auto tasks = ok("list_tasks");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].begin().key(), "id");
  EXPECT_EQ(tasks[0]["id"], task.id);
  EXPECT_EQ(tasks[0].dump(), task_to_json(task).dump());

  Project project{.id = new_id("proj"),
                  .name = "p",
                  .path = (dir_.path() / "listed").string(),
                  .stack = "",
                  .git = false,
                  .available = true,
                  .created_at = now_rfc3339()};
  std::filesystem::create_directories(project.path);
  ASSERT_TRUE(insert_project(ctx_.db, project).has_value());
  // Unknown arguments to list_projects are ignored.
  auto projects = ok("list_projects", json{{"ignored", true}});
  // add_task also created proj_x's project, so two projects are listed.
  ASSERT_EQ(projects.size(), 2u);  // with the task's own
  auto listed = std::find_if(projects.begin(), projects.end(),
                             [&](const auto& p) { return p["id"] == project.id; });
  ASSERT_NE(listed, projects.end());
  EXPECT_EQ(listed->dump(), project_to_json(project).dump());

  EXPECT_EQ(ok("list_approvals"), nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace korvale
