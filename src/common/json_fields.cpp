/*
 * Looks up one string field without throwing: a non-object, an absent key or a non-string value
 * all give none.
 */
#include "common/json_fields.h"

namespace korvale {

std::optional<std::string> json_str_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace korvale
