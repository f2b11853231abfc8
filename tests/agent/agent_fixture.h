#pragma once
// A real AppState for engine tests: a fresh database file in a unique temp
// folder, one project and one task, and an event sink and log that record
// what they are given.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/ids.h"
#include "db/project_store.h"
#include "db/task_store.h"
#include "lib/app_state.h"
#include "lib/http_client.h"
#include "lib/logger.h"
#include "support/temp_dir.h"

namespace korvale::testing {

struct SentEvent {
  std::string name;
  nlohmann::json payload;
};

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_database(dir_ / "korvale.sqlite3");
    ASSERT_TRUE(db.has_value()) << error_text(db.error());
    EventSink::Function emit = [this](std::string_view name, const nlohmann::json& payload) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), payload});
      }
      changed_.notify_all();
    };
    app_.emplace(AppState{EventSink(std::move(emit)), *db, std::make_shared<RunRegistry>(), dir_,
                          std::make_shared<HttpClient>(), nullptr, nullptr});
    auto logger = Logger::open(dir_ / "logs", Logger::Options{kLogFileCap, false});
    ASSERT_TRUE(logger.has_value());
    log_file_ = (*logger)->file();
    install_logger(*logger);

    Project project{new_id("proj"), "demo", dir_.string(), "", false, true, now_rfc3339()};
    ASSERT_TRUE(insert_project(ctx().db, project).has_value());
    task_.id = new_id("task");
    task_.title = "t";
    task_.description = "d";
    task_.project_id = project.id;
    task_.role_id = "role_debugger";
    task_.provider_id = "prov_x";
    task_.status = "running";
    task_.workspace_mode = "direct";
    task_.created_at = task_.updated_at = now_rfc3339();
    ASSERT_TRUE(insert_task(ctx().db, task_, nlohmann::json::array()).has_value());
  }

  void TearDown() override { install_logger(nullptr); }

  void exec_sql(const char* sql) {
    auto lock = ctx().db.lock();
    ASSERT_EQ(sqlite3_exec(lock.handle(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  std::vector<SentEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The log records written so far, as (target, "LEVEL message").
  std::vector<std::pair<std::string, std::string>> logs() {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(log_file_);
    for (std::string line; std::getline(in, line);) {
      // "[date][time][target][LEVEL] message"
      std::size_t pos = line.find(']', line.find(']') + 1) + 2;
      const std::size_t target_end = line.find(']', pos);
      const std::string target = line.substr(pos, target_end - pos);
      const std::size_t level_end = line.find(']', target_end + 1);
      const std::string level = line.substr(target_end + 2, level_end - target_end - 2);
      out.emplace_back(target, level + " " + line.substr(level_end + 2));
    }
    return out;
  }
  std::vector<SentEvent> events_named(std::string_view name) {
    std::vector<SentEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  // Waits until `count` events of that name were sent (a generous bound only
  // keeps a broken build from hanging).
  bool wait_for_events(std::string_view name, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      std::size_t n = 0;
      for (auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }

  TempDir temp_;
  const std::filesystem::path dir_ = temp_.path();
  AppState& ctx() { return *app_; }
  std::optional<AppState> app_;
  Task task_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SentEvent> events_;
  std::filesystem::path log_file_;
};

}  // namespace korvale::testing
