#pragma once
// Row mappers: one result row of a store query to one record, or a row error.
// Rows of "SELECT *" are read by column name; run events and role versions by
// position from their queries' column lists.

#include <string>
#include <string_view>

#include "common/error.h"
#include "db/records.h"

struct sqlite3_stmt;

namespace korvale {

// Reads `models_json` leniently: a list that does not parse reads as empty.
[[nodiscard]] Result<Provider> row_to_provider(sqlite3_stmt* row);
// Fails when `permissions_json` does not parse, with the reader's message.
[[nodiscard]] Result<Role> row_to_role(sqlite3_stmt* row);
// Tests the folder for `available` (links followed; an error counts as no).
[[nodiscard]] Result<Project> row_to_project(sqlite3_stmt* row);
[[nodiscard]] Result<Task> row_to_task(sqlite3_stmt* row);
[[nodiscard]] Result<Approval> row_to_approval(sqlite3_stmt* row);
// Columns id, task_id, kind, message, detail, created_at.
[[nodiscard]] Result<RunEvent> row_to_run_event(sqlite3_stmt* row);
// Columns role_id, version, prompt, note, created_at.
[[nodiscard]] Result<RoleVersion> row_to_role_version(sqlite3_stmt* row);
// The text of the one column `name` that the query selects; "Invalid column
// type at index: 0, name: {name}" when it holds no text.
[[nodiscard]] Result<std::string> row_to_text(sqlite3_stmt* row, std::string_view name);

}  // namespace korvale
