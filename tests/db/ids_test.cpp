/*
 * Checks the id and timestamp helpers: new_id must return a prefix, an underscore and 32 lowercase
 * hex digits laid out as a random version-4 UUID. The RFC 3339 formatters must write UTC with a
 * +00:00 offset and a fraction of 0, 3, 6 or 9 digits, so that sorting the text sorts the times.
 */
#include "db/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace korvale {
namespace {

using namespace std::chrono;

TEST(NewId, IsPrefixUnderscoreAnd32LowercaseHexDigitsOfAVersion4Uuid) {
  for (std::string prefix : {"prov", "role", "proj", "task", "evt", "appr"}) {
    std::string id = new_id(prefix);
    EXPECT_EQ(id.size(), prefix.size() + 33) << id;
    EXPECT_TRUE(std::regex_match(id, std::regex(prefix + "_[0-9a-f]{32}"))) << id;
    // The id is the prefix, one underscore and 32 hex digits, so it is 33 characters longer than
    // the prefix. Digit 12 is the UUID version nibble, and digit 16 is the variant nibble, which
    // must be 8, 9, a or b.
    std::string digits = id.substr(prefix.size() + 1);
    EXPECT_EQ(digits[12], '4') << id;                                          // version
    EXPECT_NE(std::string("89ab").find(digits[16]), std::string::npos) << id;  // variant
  }
}

TEST(NewId, GivesADifferentIdEachTime) {
  std::set<std::string> ids;
  // A set collapses any repeat, so a size below 1000 would show a collision.
  for (int i = 0; i < 1000; ++i) ids.insert(new_id("task"));
  EXPECT_EQ(ids.size(), 1000u);
}

struct FractionCase {
  long long nanos;
  std::string expected;
};

class FormatRfc3339 : public ::testing::TestWithParam<FractionCase> {};

TEST_P(FormatRfc3339, WritesTheShortestExactFractionAndTheZeroOffset) {
  sys_time<nanoseconds> time = sys_days{year{2024} / March / 5} + hours{7} + minutes{8} +
                               seconds{9} + nanoseconds{GetParam().nanos};
  EXPECT_EQ(format_rfc3339(time), GetParam().expected);
}

// The fraction is written in three-digit groups, not trimmed at the last nonzero digit. For
// example, 120 ms gives .120, 123456 µs gives six digits, 123456700 ns needs all nine, and a zero
// fraction is left out.
INSTANTIATE_TEST_SUITE_P(
    Fractions, FormatRfc3339,
    ::testing::Values(FractionCase{0, "2024-03-05T07:08:09+00:00"},
                      FractionCase{120'000'000, "2024-03-05T07:08:09.120+00:00"},
                      FractionCase{123'456'000, "2024-03-05T07:08:09.123456+00:00"},
                      FractionCase{123'456'700, "2024-03-05T07:08:09.123456700+00:00"},
                      FractionCase{1, "2024-03-05T07:08:09.000000001+00:00"},
                      FractionCase{1'000, "2024-03-05T07:08:09.000001+00:00"}));

TEST(FormatRfc3339, TextOrderIsTimeOrder) {
  sys_time<nanoseconds> base = sys_days{year{2024} / January / 1};
  // '+' sorts before '.', so a whole second comes before any time with a fraction. The last step
  // rolls over to second 10.
  std::vector<long long> steps = {0,           1,           1'000,       1'000'000,
                                  120'000'000, 123'456'700, 999'999'999, 1'000'000'000};
  for (size_t i = 1; i < steps.size(); ++i) {
    EXPECT_LT(format_rfc3339(base + nanoseconds{steps[i - 1]}),
              format_rfc3339(base + nanoseconds{steps[i]}));
  }
}

TEST(NowRfc3339, IsUtcWithPlusZeroOffsetNeverZ) {
  std::string now = now_rfc3339();
  EXPECT_TRUE(std::regex_match(
      now, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << now;
}

}  // namespace
}  // namespace korvale
