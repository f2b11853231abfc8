/*
 * Checks redact_secret against a table of cases. An empty secret, or a seven-byte one, is left in
 * place. Every non-overlapping occurrence of a longer secret becomes four bullets followed by its
 * last four characters. A multi-byte secret of three or four characters becomes four bullets
 * alone, so it is never shown whole.
 */
#include "secrets/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace korvale {
namespace {

// The name field becomes each test's suffix through the lambda at the end of the instantiation, so
// it must be unique and a valid test name.
struct RedactCase {
  const char* name;
  std::string text;
  std::string secret;
  std::string expected;
};

class RedactSecretTest : public testing::TestWithParam<RedactCase> {};

TEST_P(RedactSecretTest, MasksAsExpected) {
  const RedactCase& c = GetParam();
  EXPECT_EQ(redact_secret(c.text, c.secret), c.expected);
}

// In OccurrencesDoNotOverlap, the 17 a's match the eight-byte secret at offsets 0 and 8. Each
// match becomes four bullets plus "aaaa", and the a at offset 16 is left as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedactSecretTest,
    testing::Values(
        RedactCase{"SevenByteSecretIsLeftInPlace", "key abcdefg here", "abcdefg",
                   "key abcdefg here"},
        RedactCase{"EmptySecretChangesNothing", "some text", "", "some text"},
        RedactCase{"EveryOccurrenceOfAnElevenCharTokenIsMasked",
                   "Bearer sk-abcd1234 was refused; retry sk-abcd1234.", "sk-abcd1234",
                   "Bearer \u2022\u2022\u2022\u20221234 was refused; retry "
                   "\u2022\u2022\u2022\u20221234."},
        RedactCase{"EightByteSecretIsMasked", "[12345678]", "12345678",
                   "[\u2022\u2022\u2022\u20225678]"},
        RedactCase{"SecretNotInTextLeavesItUnchanged", "nothing to hide", "sk-abcd1234",
                   "nothing to hide"},
        RedactCase{"MultiByteTailKeepsWholeCharacters", "token=key-\u5bc6\u94a5\u4ee4\u724c!",
                   "key-\u5bc6\u94a5\u4ee4\u724c",
                   "token=\u2022\u2022\u2022\u2022\u5bc6\u94a5\u4ee4\u724c!"},
        RedactCase{"FourCharacterMultiByteSecretIsNotShownWhole", "x \u5bc6\u94a5\u4ee4\u724c y",
                   "\u5bc6\u94a5\u4ee4\u724c", "x \u2022\u2022\u2022\u2022 y"},
        RedactCase{"ThreeCharacterMultiByteSecretIsNotShownWhole", "\U0001F511\U0001F511\U0001F511",
                   "\U0001F511\U0001F511\U0001F511", "\u2022\u2022\u2022\u2022"},
        RedactCase{"FiveCharacterMultiByteSecretShowsLastFour", "\u5bc6\u94a5\u4ee4\u724c\u554a",
                   "\u5bc6\u94a5\u4ee4\u724c\u554a",
                   "\u2022\u2022\u2022\u2022\u94a5\u4ee4\u724c\u554a"},
        RedactCase{"OccurrencesDoNotOverlap", "aaaaaaaaaaaaaaaaa", "aaaaaaaa",
                   "\u2022\u2022\u2022\u2022aaaa\u2022\u2022\u2022\u2022aaaaa"}),
    [](const testing::TestParamInfo<RedactCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvale
