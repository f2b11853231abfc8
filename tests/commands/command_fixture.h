#pragma once
// A real database in a unique temporary folder, an in-memory credential store,
// and an event sink that records what it is given.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "db/database.h"
#include "db/ids.h"
#include "db/project_store.h"
#include "db/records.h"
#include "db/task_store.h"
#include "lib/app_state.h"
#include "lib/http_client.h"
#include "secrets/credential_store.h"
#include "task_record.h"

#include "support/event_log.h"
#include "support/temp_dir.h"

namespace korvale::testing {

class CommandTest : public ::testing::Test {
 protected:
  AppState make_state() {
    auto db = open_database(dir_.path() / "korvale.sqlite3");
    if (!db) throw std::runtime_error(error_text(db.error()));
    HttpClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(5);
    settings.request_timeout = std::chrono::seconds(20);
    return AppState{
        .emit = EventSink([log = events_](std::string_view name, const nlohmann::json& payload) {
          log->add(name, payload);
        }),
        .db = *db,
        .registry = std::make_shared<RunRegistry>(),
        .data_dir = dir_.path(),
        .http = std::make_shared<HttpClient>(settings),
        .credentials = credentials_,
        .instance_lock = nullptr,
    };
  }

  // Runs one command to its end and gives its reply.
  CommandReply run(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    return run_command(ctx_, name, args);
  }
  // Runs one command that must succeed and gives its value.
  nlohmann::ordered_json ok(std::string_view name,
                            const nlohmann::json& args = nlohmann::json::object()) {
    CommandReply reply = run(name, args);
    EXPECT_TRUE(reply.ok) << name << ": " << reply.error;
    return reply.value;
  }
  // Runs one command that must fail and gives its message.
  std::string error(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    CommandReply reply = run(name, args);
    EXPECT_FALSE(reply.ok) << name << " succeeded: " << reply.value.dump();
    return reply.error;
  }

  std::vector<SentEvent> events() const { return events_->events(); }

  // Makes sure a project with `id` exists (tasks must name one), each in its
  // own folder.
  void ensure_project(const std::string& id) {
    if (get_project(ctx_.db, id)) return;
    std::filesystem::path folder = dir_.path() / ("project-" + id);
    std::filesystem::create_directories(folder);
    Project project{.id = id,
                    .name = "project " + id,
                    .path = folder.string(),
                    .stack = "",
                    .git = false,
                    .available = true,
                    .created_at = now_rfc3339()};
    auto stored = insert_project(ctx_.db, project);
    EXPECT_TRUE(stored.has_value()) << error_text(stored.error());
  }

  // Stores a task with the given ids and status (its project is made when
  // missing; role and service ids are taken as given).
  Task add_task(const std::string& project_id, const std::string& role_id,
                const std::string& provider_id, const std::string& status = "paused") {
    ensure_project(project_id);
    return store_task(ctx_.db, project_id, role_id, provider_id, status);
  }

  TempDir dir_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
  AppState ctx_ = make_state();
};

}  // namespace korvale::testing
