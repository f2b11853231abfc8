#pragma once
// The state the task, project and review command tests share: a real database
// in a unique temporary folder, an in-memory credential store and an event
// sink that records what it is given.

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

#include "db/database.h"
#include "db/ids.h"
#include "db/records.h"
#include "db/task_store.h"
#include "lib/app_state.h"
#include "lib/http_client.h"
#include "secrets/credential_store.h"
#include "task_record.h"

#include "support/event_log.h"
#include "support/temp_dir.h"

namespace korvale::testing {

class TaskCommandFixture : public ::testing::Test {
 protected:
  TaskCommandFixture()
      : ctx_{EventSink([log = events_](std::string_view name, const nlohmann::json& payload) {
               log->add(name, payload);
             }),
             open(dir_.path() / "korvale.sqlite3"),
             std::make_shared<RunRegistry>(),
             dir_.path() / "data",
             std::make_shared<HttpClient>(client_settings()),
             credentials_,
             nullptr} {
    std::filesystem::create_directories(ctx_.data_dir);
  }

  std::vector<SentEvent> events() const { return events_->events(); }

  // Stores a task of the given project, role and service with an empty conversation.
  Task add_task(const std::string& project_id, const std::string& role_id,
                const std::string& provider_id, const std::string& status = "paused") {
    return store_task(ctx_.db, project_id, role_id, provider_id, status);
  }

  TempDir dir_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
  AppState ctx_;

 private:
  static Database open(const std::filesystem::path& file) {
    auto db = open_database(file);
    if (!db) throw std::runtime_error(error_text(db.error()));
    return *db;
  }
  static HttpClientSettings client_settings() {
    HttpClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(5);
    settings.request_timeout = std::chrono::seconds(30);
    return settings;
  }
};

}  // namespace korvale::testing
