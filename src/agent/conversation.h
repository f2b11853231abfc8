#pragma once
// The stored conversation of a task: a JSON array of messages, each with a
// `role` and a `content` that is a text or an array of content blocks.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvale {

// Adds user text: as a text block on a trailing user message, else as a new
// user message. A conversation that is not an array becomes an empty one first.
void append_user_text(nlohmann::json& conversation, std::string_view text);

// The `id` texts of the "tool_use" blocks, in order; blocks of another type or
// without a text id are skipped.
std::vector<std::string> tool_use_ids(const nlohmann::json& blocks);

// One "tool_result" block per id, marked as an error, saying the tool never ran
// because the task was interrupted.
nlohmann::json interrupted_tool_results(const std::vector<std::string>& ids);

// Answers the unanswered tool uses of a trailing assistant message, so that the
// conversation can be sent again.
void repair_pending_tool_uses(nlohmann::json& conversation);

}  // namespace korvale
