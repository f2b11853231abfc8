/*
 * Edits a stored conversation in place so that it stays fit to send. User text is merged into a
 * trailing user message instead of opening a second user turn in a row. When the last message is
 * an assistant turn with tool uses, a user message of error tool results is appended, one per id.
 */
#include "agent/conversation.h"

namespace korvale {

using nlohmann::json;

void append_user_text(json& conversation, std::string_view text) {
  if (!conversation.is_array()) conversation = json::array();
  const json block = {{"type", "text"}, {"text", std::string(text)}};
  if (!conversation.empty()) {
    json& last = conversation.back();
    if (last.is_object() && last.contains("role") && last["role"] == "user" &&
        last.contains("content")) {
      json& content = last["content"];
      if (content.is_string()) {
        // Plain-text content is first turned into a one-block array, so "hi" followed by "more"
        // becomes two text blocks in one message.
        content = json::array({json{{"type", "text"}, {"text", content.get<std::string>()}}});
      }
      if (content.is_array()) {
        content.push_back(block);
        return;
      }
    }
  }
  // Reached when the last message is not a user message, or when its content is neither text nor
  // an array.
  conversation.push_back(json{{"role", "user"}, {"content", std::string(text)}});
}

std::vector<std::string> tool_use_ids(const json& blocks) {
  std::vector<std::string> ids;
  if (!blocks.is_array()) return ids;
  for (const json& block : blocks) {
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    if (type == block.end() || *type != "tool_use") continue;
    const auto id = block.find("id");
    if (id == block.end() || !id->is_string()) continue;
    ids.push_back(id->get<std::string>());
  }
  return ids;
}

json interrupted_tool_results(const std::vector<std::string>& ids) {
  json results = json::array();
  for (const std::string& id : ids) {
    results.push_back(json{{"type", "tool_result"},
                           {"tool_use_id", id},
                           {"content", "未执行：任务被中断"},
                           {"is_error", true}});
  }
  return results;
}

void repair_pending_tool_uses(json& conversation) {
  if (!conversation.is_array() || conversation.empty()) return;
  const json& last = conversation.back();
  if (!last.is_object()) return;
  const auto role = last.find("role");
  if (role == last.end() || *role != "assistant") return;
  const auto content = last.find("content");
  if (content == last.end() || !content->is_array()) return;
  const std::vector<std::string> ids = tool_use_ids(*content);
  // With no tool uses there is nothing to answer, so no empty tool-result message is added.
  if (ids.empty()) return;
  conversation.push_back(json{{"role", "user"}, {"content", interrupted_tool_results(ids)}});
}

}  // namespace korvale
