#pragma once
// What one tool call gives the run loop.

#include <string>

namespace korvale {

// `Ok` and `Err` carry the text of the tool_result (`Err` is sent with
// is_error true); `Paused` means the task was paused while the tool waited.
struct ToolOutcome {
  enum class Kind { Ok, Err, Paused };
  Kind kind = Kind::Ok;
  std::string text;  // empty for Paused

  static ToolOutcome ok(std::string text) { return {Kind::Ok, std::move(text)}; }
  static ToolOutcome err(std::string text) { return {Kind::Err, std::move(text)}; }
  static ToolOutcome paused() { return {Kind::Paused, {}}; }

  bool operator==(const ToolOutcome&) const = default;
};

}  // namespace korvale
