// The stored conversation helpers: adding user text and answering tool uses
// that a stopped run left without results.

#include "agent/conversation.h"

#include <gtest/gtest.h>

namespace korvale {
namespace {

using nlohmann::json;

TEST(AppendUserText, TextContentOfTheLastUserMessageBecomesTwoTextBlocks) {
  json conversation = json::array({{{"role", "user"}, {"content", "old"}}});
  append_user_text(conversation, "new");
  const json expected = json::array(
      {{{"role", "user"},
        {"content", json::array({{{"type", "text"}, {"text", "old"}},
                                 {{"type", "text"}, {"text", "new"}}})}}});
  EXPECT_EQ(conversation, expected);
  EXPECT_EQ(conversation.dump(),
            R"([{"content":[{"text":"old","type":"text"},{"text":"new","type":"text"}],"role":"user"}])");
}

TEST(AppendUserText, BlockContentOfTheLastUserMessageGetsOneMoreBlock) {
  json conversation = json::array(
      {{{"role", "user"},
        {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "a"}, {"content", "x"}}})}}});
  append_user_text(conversation, "more");
  ASSERT_EQ(conversation.size(), 1u);
  ASSERT_EQ(conversation[0]["content"].size(), 2u);
  EXPECT_EQ(conversation[0]["content"][1], (json{{"type", "text"}, {"text", "more"}}));
}

TEST(AppendUserText, AfterAnAssistantMessageAddsANewUserMessageWithTextContent) {
  json conversation = json::array({{{"role", "user"}, {"content", "q"}},
                                   {{"role", "assistant"}, {"content", json::array()}}});
  append_user_text(conversation, "next");
  ASSERT_EQ(conversation.size(), 3u);
  EXPECT_EQ(conversation[2], (json{{"role", "user"}, {"content", "next"}}));
}

TEST(AppendUserText, NonArrayOrEmptyConversationStartsAfresh) {
  for (json conversation : {json(), json::object(), json::array()}) {
    append_user_text(conversation, "hi");
    EXPECT_EQ(conversation, json::array({{{"role", "user"}, {"content", "hi"}}}));
  }
}

TEST(AppendUserText, UserMessageWithOtherContentGetsANewMessage) {
  json conversation = json::array({{{"role", "user"}, {"content", 5}}});
  append_user_text(conversation, "hi");
  ASSERT_EQ(conversation.size(), 2u);
  EXPECT_EQ(conversation[1], (json{{"role", "user"}, {"content", "hi"}}));
}

TEST(ToolUseIds, SkipsOtherBlocksAndIdsThatAreNoText) {
  const json blocks = json::array({{{"type", "text"}, {"text", "t"}, {"id", "no"}},
                                   {{"type", "tool_use"}, {"id", "a"}},
                                   {{"type", "tool_use"}, {"id", 7}},
                                   {{"type", "tool_use"}},
                                   {{"type", "tool_use"}, {"id", "b"}}});
  EXPECT_EQ(tool_use_ids(blocks), (std::vector<std::string>{"a", "b"}));
}

TEST(RepairPendingToolUses, AnswersEachToolUseOfATrailingAssistantMessageInOrder) {
  json conversation = json::array(
      {{{"role", "user"}, {"content", "q"}},
       {{"role", "assistant"},
        {"content", json::array({{{"type", "text"}, {"text", "t"}},
                                 {{"type", "tool_use"}, {"id", "a"}, {"name", "x"}},
                                 {{"type", "tool_use"}, {"id", "b"}, {"name", "y"}}})}}});
  repair_pending_tool_uses(conversation);
  ASSERT_EQ(conversation.size(), 3u);
  const json expected = {
      {"role", "user"},
      {"content",
       json::array({{{"type", "tool_result"}, {"tool_use_id", "a"}, {"content", "未执行：任务被中断"},
                     {"is_error", true}},
                    {{"type", "tool_result"}, {"tool_use_id", "b"}, {"content", "未执行：任务被中断"},
                     {"is_error", true}}})}};
  EXPECT_EQ(conversation[2], expected);
}

TEST(RepairPendingToolUses, ChangesNothingUnlessTheLastMessageIsAnAssistantsWithToolUses) {
  const std::vector<json> unchanged = {
      json::array(),
      json::object(),
      json::array({{{"role", "user"}, {"content", "q"}}}),
      json::array({{{"role", "user"},
                    {"content", json::array({{{"type", "tool_use"}, {"id", "a"}}})}}}),
      json::array({{{"role", "assistant"}, {"content", "text"}}}),
      json::array({{{"role", "assistant"},
                    {"content", json::array({{{"type", "text"}, {"text", "t"}}})}}}),
      json::array({{{"role", "Assistant"},
                    {"content", json::array({{{"type", "tool_use"}, {"id", "a"}}})}}}),
  };
  for (json conversation : unchanged) {
    const json before = conversation;
    repair_pending_tool_uses(conversation);
    EXPECT_EQ(conversation, before);
  }
}

}  // namespace
}  // namespace korvale
