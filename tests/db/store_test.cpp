/*
 * Tests the store's data-access functions against a real database file that the Store fixture
 * opens fresh in a temporary folder for every test. Rows are seeded through the store's own insert
 * functions, then checked through its readers or through raw SQL run on the same connection via
 * db().lock().handle(), which is also how broken or hand-made data is planted behind the store's
 * back. The later tests share one Database between threads, and run writes while a separate
 * sqlite3 shell process holds the file's write lock, expecting the writes to wait and then
 * succeed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "db/approval_store.h"
#include "db/ids.h"
#include "db/project_store.h"
#include "db/provider_store.h"
#include "db/role_store.h"
#include "db/run_event_store.h"
#include "db/sqlite_helpers.h"
#include "db/task_store.h"
#include "support/temp_dir.h"

namespace korvale {
namespace {

using ::testing::ElementsAre;
using testing::exec;
using ::testing::HasSubstr;
using testing::scalar;

// Each test gets its own TempDir and a database at korvale.sqlite3 inside it, so no rows or files
// carry over between tests. The database is held in an optional because it can only be built after
// open_database has succeeded.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_.path() / "korvale.sqlite3");
    // A fatal failure in SetUp keeps the test body from running, so db() is never reached with db_
    // still empty.
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_.emplace(std::move(*opened));
  }

  const Database& db() const { return *db_; }
  std::string sql(const std::string& text) const { return scalar(db().lock().handle(), text); }

  // The project's path is dir_/id, and nothing here creates that folder, so a freshly added
  // project reads back as unavailable. Insert failures are only EXPECTed, so the test carries on,
  // and the returned value is the one passed in, ready to compare with what is read back.
  Project add_project(const std::string& id,
                      const std::string& created_at = "2024-01-01T00:00:00+00:00") {
    Project project{.id = id,
                    .name = "P " + id,
                    .path = (dir_.path() / id).string(),
                    .stack = "rust",
                    .git = true,
                    .created_at = created_at};
    EXPECT_TRUE(insert_project(db(), project).has_value());
    return project;
  }

  // Every task is tied to the seeded role role_debugger, starts in "preparing", and is inserted
  // with an empty message array. That empty array is why a task's messages_json reads "[]" until
  // something else is saved.
  Task add_task(const std::string& id, const std::string& project_id,
                const std::string& created_at = "2024-01-01T00:00:00+00:00") {
    Task task{.id = id,
              .title = "T",
              .description = "D",
              .project_id = project_id,
              .role_id = "role_debugger",
              .role_version = 1,
              .provider_id = "prov_x",
              .model = "m",
              .effort = "",
              .status = "preparing",
              .workspace_mode = "isolated",
              .created_at = created_at,
              .updated_at = created_at};
    auto inserted = insert_task(db(), task, nlohmann::json::array());
    EXPECT_TRUE(inserted.has_value()) << inserted.error().message();
    return task;
  }

  // Approvals get a caller-chosen status and created_at, so tests can arrange pending and decided
  // rows in any time order.
  Approval add_approval(const std::string& id, const std::string& task_id,
                        const std::string& status, const std::string& created_at) {
    Approval approval{.id = id,
                      .task_id = task_id,
                      .title = "t",
                      .operation = "rm -rf x",
                      .risk = "high",
                      .impact = "i",
                      .status = status,
                      .created_at = created_at};
    EXPECT_TRUE(insert_approval(db(), approval).has_value());
    return approval;
  }

  testing::TempDir dir_;
  std::optional<Database> db_;
};

// One row of the lookup table: a label for failure output, a lookup reduced to Result<void>, and
// the single error message that lookup must give.
struct NotFoundCase {
  std::string name;
  std::function<Result<void>(const Database&)> lookup;
  std::string message;
};

// Keeps only the error of a Result<T> and drops its value. This lets lookups with different value
// types share one std::function type.
template <class T>
Result<void> discard(Result<T> result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// Each lookup of an unknown id must fail with a chain holding exactly one message, the store's own
// not-found text with no wrapping context. The update case checks that a missing approval fails in
// the same way as a missing read.
TEST_F(Store, LookupsOfUnknownIdsFailWithTheirOneMessage) {
  std::vector<NotFoundCase> cases = {
      {"task", [](const Database& d) { return discard(get_task(d, "task_x")); }, "任务不存在"},
      {"project", [](const Database& d) { return discard(get_project(d, "x")); }, "项目不存在"},
      {"role", [](const Database& d) { return discard(get_role(d, "x")); }, "角色不存在"},
      {"provider", [](const Database& d) { return discard(get_provider(d, "x")); },
       "API 服务不存在"},
      {"approval", [](const Database& d) { return discard(get_approval(d, "x")); },
       "审批请求不存在"},
      {"approval update",
       [](const Database& d) { return discard(update_approval_status(d, "x", "approved")); },
       "审批请求不存在"},
  };
  for (const auto& c : cases) {
    auto result = c.lookup(db());
    // ASSERT stops at the first lookup that unexpectedly succeeds, because error() would not be
    // valid on a success.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().chain(), std::vector<std::string>{c.message}) << c.name;
  }
}

TEST_F(Store, TaskRoundTripsAndStartsWithNullWorkspace) {
  add_project("proj_a");
  Task task = add_task("task_a", "proj_a");
  auto read = get_task(db(), "task_a");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, task);
  // A new task has no workspace until update_task_workspace sets one.
  EXPECT_TRUE(read->workspace_path == std::nullopt);
}

// On an insert failure the error chain is nothing but SQLite's own text. The task points at a
// project that does not exist, and proj_b reuses proj_a's path under a new id, so the UNIQUE error
// names projects.path rather than the id.
TEST_F(Store, InsertFailuresCarryTheEnginesOwnText) {
  add_project("proj_a");
  auto orphan =
      insert_task(db(), Task{.id = "t", .project_id = "missing"}, nlohmann::json::array());
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().chain(), std::vector<std::string>{"FOREIGN KEY constraint failed"});
  Project again{
      .id = "proj_b", .name = "n", .path = (dir_.path() / "proj_a").string(), .created_at = "c"};
  auto duplicate = insert_project(db(), again);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().chain(),
            std::vector<std::string>{"UNIQUE constraint failed: projects.path"});
}

// The status text is compared exactly: "Completed" leaves completed_at unset, while "completed"
// sets it to the same stamp as updated_at. Moving back to "running" keeps the old completed_at,
// and "failed" stamps a new one. The final check compares the stamps as text, which orders them
// correctly only while both share one format and the clock has moved on between the two updates.
TEST_F(Store, TaskStatusSetsCompletedAtOnlyForTerminalStatuses) {
  add_project("proj_a");
  add_task("task_a", "proj_a");
  ASSERT_TRUE(update_task_status(db(), "task_a", "Completed").has_value());
  EXPECT_EQ(get_task(db(), "task_a")->completed_at, std::nullopt);
  ASSERT_TRUE(update_task_status(db(), "task_a", "completed").has_value());
  auto completed = get_task(db(), "task_a").value();
  ASSERT_TRUE(completed.completed_at.has_value());
  EXPECT_EQ(completed.completed_at, completed.updated_at);
  ASSERT_TRUE(update_task_status(db(), "task_a", "running").has_value());
  auto running = get_task(db(), "task_a").value();
  EXPECT_EQ(running.status, "running");
  EXPECT_EQ(running.completed_at, completed.completed_at);
  ASSERT_TRUE(update_task_status(db(), "task_a", "failed").has_value());
  auto failed = get_task(db(), "task_a").value();
  EXPECT_EQ(failed.completed_at, failed.updated_at);
  EXPECT_GT(*failed.completed_at, *completed.completed_at);
}

// Each update changes only its own columns. task_exists matches the id exactly, so "TASK_A" is not
// found. updated_at moves away from the fixed created_at that add_task wrote.
TEST_F(Store, TaskUpdatesChangeTheirColumns) {
  add_project("proj_a");
  add_task("task_a", "proj_a");
  ASSERT_TRUE(update_task_role(db(), "task_a", "role_tester", 7).has_value());
  ASSERT_TRUE(update_task_model_effort(db(), "task_a", "m2", "high").has_value());
  ASSERT_TRUE(update_task_workspace(db(), "task_a", "/w").has_value());
  EXPECT_EQ(task_exists(db(), "task_a"), true);
  EXPECT_EQ(task_exists(db(), "TASK_A"), false);
  auto task = get_task(db(), "task_a").value();
  EXPECT_EQ(task.role_id, "role_tester");
  EXPECT_EQ(task.role_version, 7);
  EXPECT_EQ(task.model, "m2");
  EXPECT_EQ(task.effort, "high");
  EXPECT_EQ(task.workspace_path, "/w");
  EXPECT_NE(task.updated_at, task.created_at);
}

// Updates and deletes of an id that does not exist report success and touch nothing. The role
// count stays at 4, the number of seeded roles that load_roles also returns further down.
TEST_F(Store, UpdatesAndDeletesOfUnknownIdsSucceedAndChangeNothing) {
  EXPECT_TRUE(update_task_status(db(), "nope", "failed").has_value());
  EXPECT_TRUE(update_task_role(db(), "nope", "r", 2).has_value());
  EXPECT_TRUE(update_task_model_effort(db(), "nope", "m", "low").has_value());
  EXPECT_TRUE(update_task_workspace(db(), "nope", "/w").has_value());
  EXPECT_TRUE(save_task_messages(db(), "nope", nlohmann::json::array()).has_value());
  EXPECT_TRUE(update_provider_models(db(), "nope", {}).has_value());
  EXPECT_TRUE(delete_task_row(db(), "nope").has_value());
  EXPECT_TRUE(delete_project_row(db(), "nope").has_value());
  EXPECT_TRUE(delete_role_row(db(), "nope").has_value());
  EXPECT_TRUE(delete_provider_row(db(), "nope").has_value());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM roles"), "4");
}

// The stored text is compact and keys are sorted byte by byte ("content" before "role", "text"
// before "type"), while non-ASCII text stays as raw UTF-8 rather than escapes. Loading gives back
// an equal JSON value.
TEST_F(Store, ConversationIsStoredCompactWithByteOrderedKeys) {
  add_project("proj_a");
  add_task("task_a", "proj_a");
  nlohmann::json messages = nlohmann::json::parse(
      R"([{"role":"user","content":"你好"},{"role":"assistant","content":[{"type":"text","text":"x"}]}])");
  ASSERT_TRUE(save_task_messages(db(), "task_a", messages).has_value());
  EXPECT_EQ(
      sql("SELECT messages_json FROM tasks WHERE id = 'task_a'"),
      R"([{"content":"你好","role":"user"},{"content":[{"text":"x","type":"text"}],"role":"assistant"}])");
  auto loaded = load_task_messages(db(), "task_a");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, messages);
}

TEST_F(Store, ConversationReadFailsForAMissingTaskOrBrokenJson) {
  auto missing = load_task_messages(db(), "nope");
  ASSERT_FALSE(missing.has_value());
  // A task with no row fails with the engine's no-rows text, not the store's not-found message.
  EXPECT_EQ(missing.error().message(), "Query returned no rows");
  add_project("proj_a");
  add_task("task_a", "proj_a");
  // '[1,' is cut off mid-array. The second case prefixes a byte order mark (U+FEFF), and the
  // reader rejects it as a parse error rather than skipping it.
  exec(db().lock().handle(), "UPDATE tasks SET messages_json = '[1,' WHERE id = 'task_a'");
  auto broken = load_task_messages(db(), "task_a");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().message(), HasSubstr("parse error"));
  exec(db().lock().handle(),
       "UPDATE tasks SET messages_json = char(65279) || '[]' WHERE id = 'task_a'");
  auto marked = load_task_messages(db(), "task_a");
  ASSERT_FALSE(marked.has_value());
  EXPECT_THAT(marked.error().message(), HasSubstr("parse error"));
}

// Worked numbers: the prefix '[{"role":"user","content":' is 26 characters long, so column 154 is
// the 128th inner '['. With the outer '[' and '{' that makes depth 130. Together with the 129 and
// 130 cases below, this shows that depth 129 still loads and depth 130 is the first to fail.
TEST_F(Store, ConversationNestedTooDeepIsAReadError) {
  add_project("proj_a");
  add_task("task_a", "proj_a");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  exec(db().lock().handle(), "UPDATE tasks SET messages_json = '[{\"role\":\"user\",\"content\":" +
                                 deep + "}]' WHERE id = 'task_a'");
  auto deep_read = load_task_messages(db(), "task_a");
  ASSERT_FALSE(deep_read.has_value());
  EXPECT_EQ(deep_read.error().message(), "recursion limit exceeded at line 1 column 154");
  // A model answer read at the limit is stored one level deeper, and loads.
  exec(db().lock().handle(), "UPDATE tasks SET messages_json = '" + std::string(129, '[') +
                                 std::string(129, ']') + "' WHERE id = 'task_a'");
  EXPECT_TRUE(load_task_messages(db(), "task_a").has_value());
  exec(db().lock().handle(), "UPDATE tasks SET messages_json = '" + std::string(130, '[') +
                                 std::string(130, ']') + "' WHERE id = 'task_a'");
  auto past = load_task_messages(db(), "task_a");
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "recursion limit exceeded at line 1 column 130");
}

// "\xff" is not valid UTF-8. The save must report an error rather than throw, and the column keeps
// the "[]" that add_task wrote, so nothing is half written.
TEST_F(Store, ConversationWithInvalidUtf8FailsInsteadOfThrowing) {
  add_project("proj_a");
  add_task("task_a", "proj_a");
  auto saved = save_task_messages(db(), "task_a", nlohmann::json::array({"\xff"}));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(sql("SELECT messages_json FROM tasks WHERE id = 'task_a'"), "[]");
}

// available is worked out when the project is read, from whether its folder exists, and not
// stored. Once the folder is made, the read equals the inserted project with available set, so
// every other field round-trips.
TEST_F(Store, ProjectAvailabilityFollowsTheFolder) {
  Project project = add_project("proj_a");
  EXPECT_FALSE(get_project(db(), "proj_a")->available);
  std::filesystem::create_directory(project.path);
  auto read = get_project(db(), "proj_a");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->available);
  project.available = true;
  EXPECT_EQ(*read, project);
}

TEST_F(Store, FindProjectByPathNeedsTheExactText) {
  Project project = add_project("proj_a");
  EXPECT_EQ(find_project_by_path(db(), project.path).value()->id, "proj_a");
  std::string other_case = project.path;
  // The id ends in 'a', so this changes only the case of the last character, and the lookup must
  // then miss.
  other_case.back() = 'A';
  EXPECT_EQ(find_project_by_path(db(), other_case).value(), std::nullopt);
}

// Projects come newest first. task_new's stamp is half a second later but written in a different
// form, and it is expected first. Only proj_old's task comes back for proj_old.
TEST_F(Store, ListsComeInTheirOrder) {
  add_project("proj_old", "2024-01-01T00:00:00+00:00");
  add_project("proj_new", "2024-01-02T00:00:00+00:00");
  add_task("task_old", "proj_old", "2024-01-01T00:00:00+00:00");
  add_task("task_new", "proj_new", "2024-01-01T00:00:00.5+00:00");
  auto projects = load_projects(db()).value();
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].id, "proj_new");
  auto tasks = load_tasks(db()).value();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id, "task_new");
  auto project_tasks = load_project_tasks(db(), "proj_old").value();
  ASSERT_EQ(project_tasks.size(), 1u);
  EXPECT_EQ(project_tasks[0].id, "task_old");
}

// Generated ids are "evt_" followed by 32 hex digits. The two hand-made events share the first
// event's created_at and are inserted as evt_b then evt_a. Ordering by id would put "third" before
// "second", so the expected order matches insertion order.
TEST_F(Store, RunEventsWithEqualTimesKeepInsertionOrder) {
  add_project("proj_a");
  add_task("task_a", "proj_a");
  auto first = insert_run_event(db(), "task_a", "user", "first", std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(first->id, ::testing::MatchesRegex("evt_[0-9a-f]{32}"));
  exec(db().lock().handle(),
       "INSERT INTO run_events (id, task_id, kind, message, detail, created_at) VALUES "
       "('evt_b', 'task_a', 'tool', 'second', 'd', '" +
           first->created_at +
           "'),"
           "('evt_a', 'task_a', 'tool', 'third', NULL, '" +
           first->created_at + "')");
  auto events = load_task_events(db(), "task_a").value();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], *first);
  EXPECT_EQ(events[1].message, "second");
  EXPECT_EQ(events[1].detail, "d");
  EXPECT_EQ(events[2].message, "third");
}

// Three pending approvals plus 60 decided ones at minutes 00 to 59, alternating between approved
// and expired. The list keeps all 3 pending and the 50 newest decided (d10 to d59), 53 in total,
// newest first. appr_p_mid at 00:00:30.5 falls between d0 and d1, so it sits just after d10. The
// per-task list is not capped and returns all 63.
TEST_F(Store, ApprovalListHoldsEveryPendingAndThe50NewestDecided) {
  add_project("proj_a");
  add_task("task_a", "proj_a");
  add_approval("appr_p_old", "task_a", "pending", "2023-01-01T00:00:00+00:00");
  add_approval("appr_p_mid", "task_a", "pending", "2024-01-01T00:00:30.5+00:00");
  add_approval("appr_p_new", "task_a", "pending", "2025-01-01T00:00:00+00:00");
  for (int i = 0; i < 60; ++i) {
    char created[40];
    std::snprintf(created, sizeof created, "2024-01-01T00:%02d:00+00:00", i);
    add_approval("appr_d" + std::to_string(i), "task_a", i % 2 ? "approved" : "expired", created);
  }
  auto approvals = load_approvals(db()).value();
  ASSERT_EQ(approvals.size(), 53u);
  EXPECT_EQ(approvals.front().id, "appr_p_new");
  EXPECT_EQ(approvals[1].id, "appr_d59");
  EXPECT_EQ(approvals.back().id, "appr_p_old");
  // A pending approval older than every decided one in the list still shows.
  EXPECT_EQ(approvals[approvals.size() - 2].id, "appr_p_mid");
  EXPECT_EQ(approvals[approvals.size() - 3].id, "appr_d10");
  EXPECT_TRUE(std::is_sorted(
      approvals.begin(), approvals.end(),
      [](const Approval& a, const Approval& b) { return a.created_at > b.created_at; }));
  EXPECT_EQ(load_task_approvals(db(), "task_a").value().size(), 63u);
}

// The decision returns the updated row itself, equal to a fresh read, with resolved_at now set.
TEST_F(Store, ApprovalDecisionSetsResolvedAtAndReturnsTheRow) {
  add_project("proj_a");
  add_task("task_a", "proj_a");
  Approval approval = add_approval("appr_a", "task_a", "pending", "c");
  EXPECT_EQ(get_approval(db(), "appr_a").value(), approval);
  auto decided = update_approval_status(db(), "appr_a", "approved");
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(decided->status, "approved");
  ASSERT_TRUE(decided->resolved_at.has_value());
  EXPECT_EQ(*decided, get_approval(db(), "appr_a").value());
}

// Deleting proj_a removes its task and, with it, that task's event and approval, while proj_b's
// task stays.
TEST_F(Store, DeletingAProjectCascadesToTasksEventsAndApprovals) {
  add_project("proj_a");
  add_project("proj_b");
  add_task("task_a", "proj_a");
  add_task("task_b", "proj_b");
  ASSERT_TRUE(insert_run_event(db(), "task_a", "user", "m", std::nullopt).has_value());
  add_approval("appr_a", "task_a", "pending", "c");
  ASSERT_TRUE(delete_project_row(db(), "proj_a").has_value());
  EXPECT_EQ(sql("SELECT group_concat(id) FROM tasks"), "task_b");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM run_events"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM approvals"), "0");
}

// One model carries a display name and one does not, so both forms go through models_json.
Provider sample_provider() {
  return Provider{.id = "prov_a",
                  .name = "A",
                  .protocol = "anthropic-messages",
                  .base_url = "https://api.example.com",
                  .auth_type = "x-api-key",
                  .default_model = "m1",
                  .max_tokens = 8192,
                  .model_catalog_url = "",
                  .models = {{"m1", "Model 1"}, {"m2", std::nullopt}},
                  .models_fetched_at = std::nullopt,
                  .default_effort = "low",
                  .auth_configured = false,
                  .created_at = "2024-01-01T00:00:00+00:00",
                  .updated_at = "2024-01-01T00:00:00+00:00"};
}

// A second upsert with the same id updates the row in place. The first created_at is kept,
// updated_at is taken from the new value, and the models list is replaced. auth_configured stays
// false even though the struct says true, so it is not written from the struct. Only one row
// exists afterwards.
TEST_F(Store, ProviderUpsertKeepsIdAndCreatedAt) {
  Provider provider = sample_provider();
  ASSERT_TRUE(upsert_provider(db(), provider).has_value());
  EXPECT_EQ(get_provider(db(), "prov_a").value(), provider);
  Provider changed = provider;
  changed.name = "B";
  changed.created_at = "2030-01-01T00:00:00+00:00";
  changed.updated_at = "2030-01-01T00:00:00+00:00";
  changed.models = {};
  changed.auth_configured = true;
  ASSERT_TRUE(upsert_provider(db(), changed).has_value());
  auto read = get_provider(db(), "prov_a").value();
  EXPECT_EQ(read.name, "B");
  EXPECT_EQ(read.created_at, provider.created_at);
  EXPECT_EQ(read.updated_at, changed.updated_at);
  EXPECT_TRUE(read.models.empty());
  EXPECT_FALSE(read.auth_configured);
  EXPECT_EQ(load_providers(db()).value().size(), 1u);
}

// Replacing the model list stamps models_fetched_at but leaves updated_at alone. The list is
// stored with a displayName key, null when absent. Text in models_json that is not JSON reads back
// as an empty list instead of failing the lookup.
TEST_F(Store, ProviderModelsUpdateKeepsUpdatedAtAndBrokenListsReadEmpty) {
  ASSERT_TRUE(upsert_provider(db(), sample_provider()).has_value());
  ASSERT_TRUE(update_provider_models(db(), "prov_a", {{"m9", std::nullopt}}).has_value());
  auto read = get_provider(db(), "prov_a").value();
  EXPECT_EQ(read.models, (std::vector<ModelInfo>{{"m9", std::nullopt}}));
  EXPECT_TRUE(read.models_fetched_at.has_value());
  EXPECT_EQ(read.updated_at, sample_provider().updated_at);
  EXPECT_EQ(sql("SELECT models_json FROM api_profiles"), R"([{"id":"m9","displayName":null}])");
  exec(db().lock().handle(), "UPDATE api_profiles SET models_json = 'not json'");
  EXPECT_TRUE(get_provider(db(), "prov_a").value().models.empty());
}

// Deleting the provider clears the role's provider_id to null. The task keeps its provider_id
// text, which raw SQL set.
TEST_F(Store, DeletingAProviderUnbindsRolesAndKeepsTasks) {
  ASSERT_TRUE(upsert_provider(db(), sample_provider()).has_value());
  Role role{.id = "role_x",
            .name = "R",
            .provider_id = "prov_a",
            .prompt = "p",
            .permissions = {.write_files = true, .shell = "disabled", .api_domains = {}}};
  ASSERT_TRUE(save_role_versioned(db(), role, std::nullopt).has_value());
  add_project("proj_a");
  add_task("task_a", "proj_a");
  exec(db().lock().handle(), "UPDATE tasks SET provider_id = 'prov_a'");
  ASSERT_TRUE(delete_provider_row(db(), "prov_a").has_value());
  EXPECT_EQ(get_role(db(), "role_x").value().provider_id, std::nullopt);
  EXPECT_EQ(get_task(db(), "task_a").value().provider_id, "prov_a");
}

// The version on the input (9) is ignored and a new role is saved as version 1. When no note is
// given, version 1 gets the store's default note, and created_at equals updated_at.
TEST_F(Store, NewRoleStartsAtVersion1WithItsNoteOrTheDefault) {
  Role role{
      .id = "role_a",
      .name = "A",
      .description = "d",
      .prompt = "p1",
      .version = 9,
      .permissions = {.write_files = false, .shell = "approval-all", .api_domains = {"x.io"}}};
  auto saved = save_role_versioned(db(), role, std::nullopt);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->version, 1);
  EXPECT_EQ(saved->permissions, role.permissions);
  EXPECT_EQ(saved->created_at, saved->updated_at);
  EXPECT_THAT(load_role_versions(db(), "role_a").value(),
              ElementsAre(RoleVersion{"role_a", 1, "p1", "初始版本", saved->created_at}));
  role.id = "role_b";
  ASSERT_TRUE(save_role_versioned(db(), role, "首版").has_value());
  EXPECT_EQ(load_role_versions(db(), "role_b").value()[0].note, "首版");
}

// Changing only the name keeps version 1 and throws away the note, so "dropped" never reaches
// role_versions.
TEST_F(Store, ExistingRoleGetsANewVersionOnlyWhenThePromptChanges) {
  Role role{.id = "role_a",
            .name = "A",
            .prompt = "p",
            .permissions = {.write_files = true, .shell = "disabled", .api_domains = {}}};
  auto first = save_role_versioned(db(), role, std::nullopt).value();
  role.name = "A2";
  auto same = save_role_versioned(db(), role, "dropped");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->version, 1);
  EXPECT_EQ(same->name, "A2");
  EXPECT_EQ(same->created_at, first.created_at);
  EXPECT_EQ(load_role_versions(db(), "role_a").value().size(), 1u);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM role_versions WHERE note = 'dropped'"), "0");

  // A single trailing space counts as a new prompt and makes version 2 with no note. Versions list
  // newest first, and asking for a version that does not exist gives nullopt rather than an error.
  role.prompt = "p ";
  auto changed = save_role_versioned(db(), role, std::nullopt);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->version, 2);
  auto versions = load_role_versions(db(), "role_a").value();
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].version, 2);
  EXPECT_EQ(versions[0].note, std::nullopt);
  EXPECT_EQ(load_role_version_prompt(db(), "role_a", 2).value(), "p ");
  EXPECT_EQ(load_role_version_prompt(db(), "role_a", 1).value(), "p");
  EXPECT_EQ(load_role_version_prompt(db(), "role_a", 3).value(), std::nullopt);
}

// The provider does not exist, so the save fails with SQLite's foreign-key text. Neither a role
// row nor a version row is left behind, so both writes are undone together.
TEST_F(Store, FailedRoleSaveLeavesNothingBehind) {
  Role role{.id = "role_a",
            .name = "A",
            .provider_id = "prov_missing",
            .prompt = "p",
            .permissions = {.write_files = true, .shell = "disabled", .api_domains = {}}};
  auto saved = save_role_versioned(db(), role, std::nullopt);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM roles WHERE id = 'role_a'"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM role_versions WHERE role_id = 'role_a'"), "0");
  role.provider_id = std::nullopt;
  EXPECT_TRUE(save_role_versioned(db(), role, std::nullopt).has_value());  // connection usable
}

// Deleting a seeded role removes its version rows. Tasks keep the role_id text, so they are not
// cascaded.
TEST_F(Store, DeletingARoleRemovesItsVersionsAndKeepsTasks) {
  add_project("proj_a");
  add_task("task_a", "proj_a");
  ASSERT_TRUE(delete_role_row(db(), "role_debugger").has_value());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM role_versions WHERE role_id = 'role_debugger'"), "0");
  EXPECT_EQ(get_task(db(), "task_a").value().role_id, "role_debugger");
}

// The seeded roles load, and role_reviewer has known permissions. When one role's permissions_json
// lacks writeFiles, its lookup fails and so does the whole list, while the other roles still load
// one by one.
TEST_F(Store, RoleWithBrokenPermissionsFailsItsLookupAndTheWholeList) {
  auto roles = load_roles(db()).value();
  ASSERT_EQ(roles.size(), 4u);
  EXPECT_EQ(get_role(db(), "role_reviewer").value().permissions,
            (RolePermissions{false, "auto-low-risk", {}}));
  exec(db().lock().handle(),
       R"(UPDATE roles SET permissions_json = '{"shell":"disabled"}' WHERE id = 'role_tester')");
  auto broken = get_role(db(), "role_tester");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().message(), HasSubstr("missing field `writeFiles`"));
  auto list = load_roles(db());
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().message(), HasSubstr("missing field `writeFiles`"));
  EXPECT_TRUE(get_role(db(), "role_reviewer").has_value());
}

}  // namespace
}  // namespace korvale

namespace korvale {
namespace {

// 8 threads each run 25 rounds of insert, status update and read on copies of the one Database. No
// call may fail, for example from a busy database, and all 8 × 25 = 200 events must be stored.
TEST_F(Store, OperationsFromManyThreadsAreSerialisedByTheOneLock) {
  add_project("proj_a");
  add_task("task_a", "proj_a");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Database copy = db();  // every copy shares the one connection
      for (int i = 0; i < 25; ++i) {
        if (!insert_run_event(copy, "task_a", "tool", std::to_string(t), std::nullopt)) ++failures;
        if (!update_task_status(copy, "task_a", "running")) ++failures;
        if (!get_task(copy, "task_a")) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(load_task_events(db(), "task_a").value().size(), 200u);
}

// One write to run while another process holds the write lock, with a name that becomes the test's
// suffix.
struct OutsideLockCase {
  std::string name;
  std::function<Result<void>(const Database&)> write;
};

// Makes gtest print the case's name instead of the bytes of its std::function.
void PrintTo(const OutsideLockCase& c, std::ostream* os) {
  *os << c.name;
}

// Store's fresh database combined with one OutsideLockCase per instantiation.
class StoreUnderOutsideLock : public Store,
                              public ::testing::WithParamInterface<OutsideLockCase> {};

// Another process holding the write lock for a moment (a backup tool, a
// database browser) is waited out with the busy time-out by every write,
// including those that read before they write.
TEST_P(StoreUnderOutsideLock, WriteWaitsForTheOtherProcessAndSucceeds) {
  add_project("proj_a");
  add_task("task_a", "proj_a");
  // The shell locks the same file this test's Database has open.
  testing::ShellWriteLock other(dir_.path() / "korvale.sqlite3");
  if (!other.started()) GTEST_SKIP() << "needs the sqlite3 shell (package sqlite3)";
  // held() is true only once the shell printed "held" after BEGIN EXCLUSIVE, so the write below is
  // sure to start while the lock is taken.
  ASSERT_TRUE(other.held());
  // After 300 ms, release() closes the shell's input so it rolls back and exits, and waits for it.
  // The write running on this thread has to wait at least that long to succeed.
  std::thread releaser([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.release();
  });
  auto written = GetParam().write(db());
  // Joined before the check, so the shell has exited by the end of the test even if the write
  // failed early.
  releaser.join();
  EXPECT_TRUE(written.has_value()) << written.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Store, StoreUnderOutsideLock,
    ::testing::Values(
        OutsideLockCase{"SaveNewRole",
                        [](const Database& db) {
                          // No permissions are given here, so the role is saved with the struct's
                          // defaults.
                          return discard(save_role_versioned(
                              db, Role{.id = "role_new", .name = "N", .prompt = "p"},
                              std::nullopt));
                        }},
        OutsideLockCase{"SaveRoleWithANewPrompt",
                        [](const Database& db) {
                          // Reads the seeded role first, then adds a line to its prompt so that
                          // the save also writes a new version row.
                          auto role = get_role(db, "role_debugger");
                          if (!role) return discard(role);
                          role->prompt += "\n新的一行";
                          return discard(save_role_versioned(db, *role, "改"));
                        }},
        OutsideLockCase{"InsertProject",
                        [](const Database& db) {
                          // The path need not exist, since insert_project only records it.
                          return insert_project(db, Project{.id = "proj_b",
                                                            .name = "B",
                                                            .path = "/nowhere/b",
                                                            .created_at = now_rfc3339()});
                        }},
        OutsideLockCase{"UpsertProvider",
                        [](const Database& db) { return upsert_provider(db, sample_provider()); }},
        OutsideLockCase{"InsertTask",
                        [](const Database& db) {
                          // Copies task_a under a new id, so the insert succeeds once the lock is
                          // free.
                          auto task = get_task(db, "task_a");
                          if (!task) return discard(task);
                          task->id = "task_b";
                          return insert_task(db, *task, nlohmann::json::array());
                        }},
        OutsideLockCase{
            "UpdateTaskStatus",
            [](const Database& db) { return update_task_status(db, "task_a", "completed"); }}),
    [](const ::testing::TestParamInfo<OutsideLockCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvale
