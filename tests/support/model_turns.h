#pragma once
// The model's turns as a scripted Messages API sends them, and the tool
// results a run sent back.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvale::testing {

// A reply that ends the turn with `text`.
inline nlohmann::json text_reply(const std::string& text,
                                 const std::string& stop_reason = "end_turn") {
  return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})},
          {"stop_reason", stop_reason}};
}

// A reply that asks for one tool.
inline nlohmann::json tool_reply(const std::string& id, const std::string& name,
                                 const nlohmann::json& input,
                                 const std::string& stop_reason = "tool_use") {
  return {{"content", nlohmann::json::array(
                          {{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})},
          {"stop_reason", stop_reason}};
}

// The tool results the model received in a conversation, in order.
inline std::vector<nlohmann::json> tool_results(const nlohmann::json& messages) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& message : messages) {
    if (message["role"] != "user" || !message["content"].is_array()) continue;
    for (const nlohmann::json& block : message["content"]) {
      if (block.value("type", "") == "tool_result") out.push_back(block);
    }
  }
  return out;
}

}  // namespace korvale::testing
