/*
 * Checks that json_str_field yields a value only for an object whose exact, case-matched key holds
 * a string; numbers, other-cased keys, arrays and bare strings all give nullopt.
 */
#include "common/json_fields.h"

#include <gtest/gtest.h>

namespace korvale {
namespace {

using nlohmann::json;

TEST(JsonStrField, TakesOnlyStringsOfObjects) {
  EXPECT_EQ(json_str_field(json{{"path", "a"}}, "path"), "a");
  EXPECT_EQ(json_str_field(json{{"path", 1}}, "path"), std::nullopt);
  EXPECT_EQ(json_str_field(json{{"Path", "a"}}, "path"), std::nullopt);
  EXPECT_EQ(json_str_field(json::array({"path"}), "path"), std::nullopt);
  EXPECT_EQ(json_str_field(json("path"), "path"), std::nullopt);
}

}  // namespace
}  // namespace korvale
