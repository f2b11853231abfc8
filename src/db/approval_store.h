#pragma once
// Store operations on approvals.

#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/database.h"
#include "db/records.h"

namespace korvale {

// The approval, or "审批请求不存在".
[[nodiscard]] Result<Approval> get_approval(const Database& db, std::string_view id);
// Every pending approval and the 50 newest decided ones, newest first.
[[nodiscard]] Result<std::vector<Approval>> load_approvals(const Database& db);
// The approvals of one task, newest first.
[[nodiscard]] Result<std::vector<Approval>> load_task_approvals(const Database& db,
                                                                std::string_view task_id);
// Inserts the approval as given.
[[nodiscard]] Result<void> insert_approval(const Database& db, const Approval& approval);
// Sets the status and resolved_at, then returns the approval read back
// ("审批请求不存在" when there is none).
[[nodiscard]] Result<Approval> update_approval_status(const Database& db, std::string_view id,
                                                      std::string_view status);

}  // namespace korvale
