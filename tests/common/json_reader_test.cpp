/*
 * Tests read_json, which parses like nlohmann's parser but refuses nesting deeper than
 * kJsonNestingLimit, or a limit passed as a second argument. The refusal message names the line
 * and column of the first bracket past the limit. Helpers build deep arrays and objects, and the
 * cases show the default limit to be 128 levels. The tests also show that brackets inside strings
 * are not counted, that unclosed or enormous inputs are refused at that same bracket, and that
 * syntax errors keep the parser's own message.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace korvale {
namespace {

// Depth pairs of brackets, so depth 2 gives "[[]]" and the opening bracket of level d sits at
// column d.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Each level adds the five bytes {"k": so the brace of level d starts at column 5(d-1)+1, and
// depth 129 puts it at 641.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// Exactly the limit must parse, and stepping into "k" that many times must reach the innermost 1,
// so no level was dropped.
TEST(JsonReader, AcceptsNestingUpToTheLimit) {
  auto arrays = read_json(nested_arrays(kJsonNestingLimit));
  ASSERT_TRUE(arrays.has_value()) << arrays.error().message();
  auto objects = read_json<nlohmann::ordered_json>(nested_objects(kJsonNestingLimit));
  ASSERT_TRUE(objects.has_value()) << objects.error().message();
  const nlohmann::ordered_json* inner = &*objects;
  for (std::size_t i = 0; i < kJsonNestingLimit; ++i) inner = &inner->at("k");
  EXPECT_EQ(*inner, 1);
}

struct DeepCase {
  const char* name;
  std::string text;
  std::string error;
};

class JsonReaderDeep : public ::testing::TestWithParam<DeepCase> {};

TEST_P(JsonReaderDeep, RefusesOneLevelMoreWithItsPlace) {
  auto value = read_json(GetParam().text);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), GetParam().error);
}

// On a later line the object's brace is level one, so after two spaces the 128th bracket is level
// 129 at column 130. With the 11-byte string and comma skipped, the outer bracket plus 128 more
// reach level 129 at column 141. Unclosed input is refused at the same column 129 as closed input.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReaderDeep,
    ::testing::Values(
        DeepCase{"arrays", nested_arrays(129), "recursion limit exceeded at line 1 column 129"},
        DeepCase{"objects", nested_objects(129),
                 "recursion limit exceeded at line 1 column 641"},  // five bytes a level
        DeepCase{"unclosed", std::string(100000, '['),
                 "recursion limit exceeded at line 1 column 129"},
        DeepCase{"far too deep", nested_arrays(100000),
                 "recursion limit exceeded at line 1 column 129"},
        DeepCase{"on a later line", "{\"a\":\n  " + nested_arrays(129) + "}",
                 "recursion limit exceeded at line 2 column 130"},
        DeepCase{"after brackets in strings", "[\"[[[[\\\"{{{\"," + nested_arrays(128) + "]",
                 "recursion limit exceeded at line 1 column 141"}),
    [](const auto& info) {
      // Parameter names may hold only letters, digits and underscores, so spaces become
      // underscores.
      std::string name = info.param.name;
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

// A limit of 129 accepts 129 levels and moves the refusal to the 130th bracket.
TEST(JsonReader, ALimitOfItsOwnMovesTheRefusal) {
  EXPECT_TRUE(read_json(nested_arrays(129), 129).has_value());
  auto deeper = read_json(nested_arrays(130), 129);
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().message(), "recursion limit exceeded at line 1 column 130");
}

// The escaped quote must not end the string for the depth scan; the whole string is one value of
// 1000 + 1 + 1000 = 2001 characters, and json_nesting_error reports nothing.
TEST(JsonReader, BracketsInsideStringsDoNotCount) {
  std::string text = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  auto value = read_json(text);
  ASSERT_TRUE(value.has_value()) << value.error().message();
  EXPECT_EQ((*value)[0].get<std::string>().size(), 2001u);
  EXPECT_FALSE(json_nesting_error(text).has_value());
}

// The expected text comes from the parser itself, so the test holds whatever its wording; text
// after a complete value is also a parse error.
TEST(JsonReader, SyntaxErrorsKeepTheParsersMessage) {
  const std::string text = "{\"a\": tru}";
  std::string expected;
  try {
    nlohmann::json parsed = nlohmann::json::parse(text);
    ADD_FAILURE() << "the text parsed: " << parsed.dump();
  } catch (const nlohmann::json::exception& error) {
    expected = error.what();
  }
  auto value = read_json(text);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), expected);

  auto trailing = read_json("[1] x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_NE(trailing.error().message().find("parse error"), std::string::npos);
}

// Ordered parsing keeps keys in input order, so the dump gives back "b" before "a".
TEST(JsonReader, ReadsWhatTheParserReads) {
  const std::string text = R"({"b":[1,2.5,"x",null,true],"a":{"c":-3}})";
  auto value = read_json(text);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, nlohmann::json::parse(text));
  auto ordered = read_json<nlohmann::ordered_json>(text);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->dump(), R"({"b":[1,2.5,"x",null,true],"a":{"c":-3}})");
}

}  // namespace
}  // namespace korvale
