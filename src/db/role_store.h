#pragma once
// Store operations on roles and their prompt versions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/database.h"
#include "db/records.h"

namespace korvale {

// The role, or "角色不存在".
[[nodiscard]] Result<Role> get_role(const Database& db, std::string_view id);
// Every role, oldest first; one role whose permissions do not parse fails all.
[[nodiscard]] Result<std::vector<Role>> load_roles(const Database& db);
// The versions of a role, highest first.
[[nodiscard]] Result<std::vector<RoleVersion>> load_role_versions(const Database& db,
                                                                  std::string_view role_id);
// The prompt of one version of a role, if that version exists.
[[nodiscard]] Result<std::optional<std::string>> load_role_version_prompt(const Database& db,
                                                                          std::string_view role_id,
                                                                          std::int64_t version);
// Inserts or updates the role in one transaction, raising the version and
// writing a version row when the prompt changed (a new role starts at 1 with
// the note or "初始版本"); returns the role read back.
[[nodiscard]] Result<Role> save_role_versioned(const Database& db, const Role& role,
                                               const std::optional<std::string>& note);
// Deletes the role with its versions; tasks keep its id.
[[nodiscard]] Result<void> delete_role_row(const Database& db, std::string_view id);

}  // namespace korvale
