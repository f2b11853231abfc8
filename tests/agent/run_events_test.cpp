#include "agent/run_events.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "agent_fixture.h"
#include "db/run_event_store.h"
#include "db/task_store.h"

namespace korvale {
namespace {

using RunEventsTest = testing::AgentFixture;

TEST_F(RunEventsTest, StoresTheEventAndSendsItWithSortedKeys) {
  record_run_event(ctx(), task_.id, "status", "正在准备工作区", std::nullopt);
  record_run_event(ctx(), task_.id, "shell", "执行命令", std::string("ls"));

  auto stored = load_task_events(ctx().db, task_.id);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].detail, std::nullopt);
  EXPECT_EQ((*stored)[1].detail, "ls");

  const auto sent = events_named(kRunEventEvent);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, run_event_to_value((*stored)[0]));
  EXPECT_TRUE(sent[0].payload.at("detail").is_null());
  EXPECT_EQ(sent[1].payload.dump().substr(0, 14), R"({"createdAt":")");
  EXPECT_TRUE(logs().empty());
}

TEST_F(RunEventsTest, RefusedInsertIsLoggedAndNotSent) {
  record_run_event(ctx(), "task_missing", "status", "x", std::nullopt);
  EXPECT_TRUE(events().empty());
  const auto logged = logs();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, "app_lib::agent");
  EXPECT_TRUE(logged[0].second.starts_with("ERROR failed to record event: ")) << logged[0].second;
}

TEST_F(RunEventsTest, StatusIsStoredAndTheWholeTaskSent) {
  set_task_status(ctx(), task_.id, "completed");
  auto task = get_task(ctx().db, task_.id);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->status, "completed");
  EXPECT_TRUE(task->completed_at.has_value());
  const auto sent = events_named(kTaskEvent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, task_to_value(*task));
}

TEST_F(RunEventsTest, FailedStatusUpdateIsLoggedAndTheStoredTaskStillSent) {
  exec_sql(
      "CREATE TRIGGER refuse BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  set_task_status(ctx(), task_.id, "paused");
  const auto sent = events_named(kTaskEvent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.at("status"), "running");
  const auto logged = logs();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, "app_lib::agent");
  EXPECT_EQ(logged[0].second, "ERROR failed to update task status: refused");
}

TEST_F(RunEventsTest, UpdateOfADeletedTaskSendsAndLogsNothing) {
  ASSERT_TRUE(delete_task_row(ctx().db, task_.id).has_value());
  emit_task_update(ctx(), task_.id);
  set_task_status(ctx(), task_.id, "paused");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(logs().empty());
}

}  // namespace
}  // namespace korvale
