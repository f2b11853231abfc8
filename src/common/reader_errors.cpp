/*
 * Builds the serde-style message texts shared by the strict readers. Each builder formats one
 * fixed sentence and wraps it as a failed Result with a single message.
 */
#include "common/reader_errors.h"

#include <fmt/format.h>

namespace korvale {

// Only booleans, numbers and strings show `shown`; the other kinds ignore it.
std::string describe_unexpected(JsonKind kind, std::string_view shown) {
  switch (kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return fmt::format("boolean `{}`", shown);
    case JsonKind::kInteger:
      return fmt::format("integer `{}`", shown);
    case JsonKind::kFloat:
      return fmt::format("floating point `{}`", shown);
    case JsonKind::kString:
      return fmt::format("string \"{}\"", shown);
    case JsonKind::kBinary:
      return "byte array";
    case JsonKind::kArray:
      return "sequence";
    case JsonKind::kObject:
      return "map";
  }
  // Reached only for a value outside the enumerators, such as one produced by a cast.
  return "value";
}

// Example: ("string \"x\"", "u32") gives "invalid type: string \"x\", expected u32".
std::unexpected<Error> invalid_type_error(std::string_view unexpected, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

std::unexpected<Error> missing_field_error(std::string_view name) {
  return fail(fmt::format("missing field `{}`", name));
}

std::unexpected<Error> duplicate_field_error(std::string_view name) {
  return fail(fmt::format("duplicate field `{}`", name));
}

// Example: (3, "2 elements") gives "invalid length 3, expected 2 elements".
std::unexpected<Error> invalid_length_error(std::size_t count, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", count, expected));
}

}  // namespace korvale
