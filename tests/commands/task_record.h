#pragma once
// Storing a task record directly, for tests that need one in a given state.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/ids.h"
#include "db/records.h"
#include "db/task_store.h"

namespace korvale::testing {

// Stores a task of the given project, role and service (ids taken as given)
// with an empty conversation, and returns it.
inline Task store_task(const Database& db, const std::string& project_id,
                       const std::string& role_id, const std::string& provider_id,
                       const std::string& status) {
  Task task;
  task.id = new_id("task");
  task.title = "t";
  task.description = "do it";
  task.project_id = project_id;
  task.role_id = role_id;
  task.role_version = 1;
  task.provider_id = provider_id;
  task.model = "m";
  task.status = status;
  task.workspace_mode = "isolated";
  task.created_at = now_rfc3339();
  task.updated_at = task.created_at;
  auto stored = insert_task(db, task, nlohmann::json::array());
  EXPECT_TRUE(stored.has_value()) << error_text(stored.error());
  return task;
}

}  // namespace korvale::testing
