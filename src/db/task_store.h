#pragma once
// Store operations on tasks and their conversations. Each takes the database
// lock for its one statement only; failures carry SQLite's own text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "db/database.h"
#include "db/records.h"

namespace korvale {

// The task, or "任务不存在".
[[nodiscard]] Result<Task> get_task(const Database& db, std::string_view id);
// True while a row holds the task.
[[nodiscard]] Result<bool> task_exists(const Database& db, std::string_view id);
// Every task, newest first.
[[nodiscard]] Result<std::vector<Task>> load_tasks(const Database& db);
// The ids of every task, in no particular order.
[[nodiscard]] Result<std::vector<std::string>> load_task_ids(const Database& db);
// The ids of the tasks not yet applied or discarded, in no particular order.
[[nodiscard]] Result<std::vector<std::string>> load_open_task_ids(const Database& db);
// The tasks of one project, in the engine's order.
[[nodiscard]] Result<std::vector<Task>> load_project_tasks(const Database& db,
                                                           std::string_view project_id);
// The parsed conversation of the task; a missing task fails with
// "Query returned no rows", a column that is not JSON with the reader's error.
[[nodiscard]] Result<nlohmann::json> load_task_messages(const Database& db,
                                                        std::string_view task_id);
// Stores the conversation as compact JSON text and sets updated_at.
[[nodiscard]] Result<void> save_task_messages(const Database& db, std::string_view task_id,
                                              const nlohmann::json& messages);
// Inserts the task as given, with its initial conversation.
[[nodiscard]] Result<void> insert_task(const Database& db, const Task& task,
                                       const nlohmann::json& messages);
// Sets the status and updated_at; a terminal status also sets completed_at.
[[nodiscard]] Result<void> update_task_status(const Database& db, std::string_view id,
                                              std::string_view status);
// Stores `event` and sets the status as update_task_status does, in one
// transaction: both are stored or neither (a full disk fails the commit).
[[nodiscard]] Result<void> update_task_status_with_event(const Database& db, std::string_view id,
                                                         std::string_view status,
                                                         const RunEvent& event);
// Sets the role id and role version.
[[nodiscard]] Result<void> update_task_role(const Database& db, std::string_view id,
                                            std::string_view role_id, std::int64_t role_version);
// Sets the model and the reasoning effort.
[[nodiscard]] Result<void> update_task_model_effort(const Database& db, std::string_view id,
                                                    std::string_view model,
                                                    std::string_view effort);
// Sets the workspace folder.
[[nodiscard]] Result<void> update_task_workspace(const Database& db, std::string_view id,
                                                 std::string_view workspace_path);
// Deletes the task with its run events and approvals; an unknown id is success.
[[nodiscard]] Result<void> delete_task_row(const Database& db, std::string_view id);

}  // namespace korvale
