#pragma once
// The tools offered to the model: names, descriptions and input schemas, the
// whole vocabulary that the tool executor understands.

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/records.h"

namespace korvale {

// The interpreter the shell tool runs commands with, as the model is told.
inline constexpr std::string_view kShellLabel = "Linux sh";

// The definitions for a role, in their fixed order: the two writing tools only
// when `write_files` is set, the shell tool unless `shell` is exactly
// "disabled". Returns a JSON array of {description, input_schema, name}.
nlohmann::json tool_definitions(const RolePermissions& permissions);

}  // namespace korvale
