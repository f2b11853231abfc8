#pragma once
// The wording of the strict JSON readers (stored columns, command arguments):
// one set of texts, in the style of serde's messages, for both.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvale {

// What kind of JSON value a reader found where it expected another.
enum class JsonKind { kNull, kBool, kInteger, kFloat, kString, kBinary, kArray, kObject };

// "null", "boolean `true`", "integer `7`", "floating point `1.5`", "string \"x\"",
// "byte array", "sequence", "map". `shown` is the value as the message gives it
// (the literal of a number, the text of a string, "true"/"false").
std::string describe_unexpected(JsonKind kind, std::string_view shown);

// "invalid type: {unexpected}, expected {expected}".
std::unexpected<Error> invalid_type_error(std::string_view unexpected, std::string_view expected);
// "missing field `{name}`".
std::unexpected<Error> missing_field_error(std::string_view name);
// "duplicate field `{name}`".
std::unexpected<Error> duplicate_field_error(std::string_view name);
// "invalid length {count}, expected {expected}".
std::unexpected<Error> invalid_length_error(std::size_t count, std::string_view expected);

}  // namespace korvale
