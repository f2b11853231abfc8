#pragma once
// Store operations on run events.

#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/database.h"
#include "db/records.h"

struct sqlite3;

namespace korvale {

// The run events of a task, oldest first, ties in insertion order.
[[nodiscard]] Result<std::vector<RunEvent>> load_task_events(const Database& db,
                                                             std::string_view task_id);
// Stores a new event with a new "evt" id and the current time; returns it as built.
[[nodiscard]] Result<RunEvent> insert_run_event(const Database& db, std::string_view task_id,
                                                std::string_view kind, std::string_view message,
                                                const std::optional<std::string>& detail);

// A new event with a new "evt" id and the current time, not yet stored.
RunEvent new_run_event(std::string_view task_id, std::string_view kind, std::string_view message,
                       const std::optional<std::string>& detail);

// Inserts `event` inside the caller's lock or transaction.
[[nodiscard]] Result<void> insert_run_event_row(sqlite3* db, const RunEvent& event);

}  // namespace korvale
