#pragma once
// Reading one field of a parsed JSON value without throwing.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvale {

// The string at `key` of an object value; none for any other JSON.
[[nodiscard]] std::optional<std::string> json_str_field(const nlohmann::json& value,
                                                        std::string_view key);

}  // namespace korvale
