#pragma once
// Identifiers and timestamps of every stored row.

#include <chrono>
#include <string>
#include <string_view>

namespace korvale {

// `prefix` + "_" + the 32 lowercase hex digits of a new random version-4 UUID.
[[nodiscard]] std::string new_id(std::string_view prefix);

// The current UTC time as RFC 3339 text with the offset "+00:00" (never "Z").
[[nodiscard]] std::string now_rfc3339();

// `time` in the form of `now_rfc3339`: no fraction at a whole second, else 3, 6
// or 9 fraction digits, the fewest that hold the nanoseconds exactly.
[[nodiscard]] std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> time);

}  // namespace korvale
