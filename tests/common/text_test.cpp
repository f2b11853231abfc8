/*
 * Tests the Unicode text helpers: trimming by the White_Space property, lossy UTF-8 decoding and
 * validation, escaping names for log lines, counting scalar values and UTF-16 units, and
 * lower-casing with the Greek final sigma rule. It also checks how an error chain renders as text.
 */
#include "common/text.h"
#include "common/error.h"

#include <gtest/gtest.h>

namespace korvale {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode("\u3000\t abc d\u00a0\u2029"), "abc d");
  EXPECT_EQ(trim_unicode("\u200b x"), "\u200b x");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode(" \n "), "");
  EXPECT_EQ(trim_unicode("名字"), "名字");
}

// One U+FFFD replaces each maximal ill-formed part: a truncated prefix counts once, while ED A0 80
// gives three, because A0 cannot follow ED.
TEST(Utf8, LossyDecodingReplacesEachIllFormedSequence) {
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\uFFFDb");
  EXPECT_EQ(utf8_lossy("\xe4\xb8"), "\uFFFD");  // truncated 3-byte sequence is one error
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_TRUE(is_valid_utf8("名字"));
  // C0 AF is an overlong encoding, which is not valid UTF-8.
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
}

TEST(EscapeForLog, NoNameCanEndTheLineOrForgeAnother) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Control bytes become \xNN and backslash is doubled, so a logged name holds no raw line break
  // and its escapes stay unambiguous; the view has explicit length 11 to keep the embedded NUL.
  const Case cases[] = {
      {"plain/名字 with spaces", "plain/名字 with spaces"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"back\\slash", "back\\\\slash"},
      {std::string_view("nul\0bell\a\x1b\x7f", 11), "nul\\x00bell\\x07\\x1b\\x7f"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_for_log(c.in), c.out) << c.in;
}

// The emoji is one scalar but two UTF-16 units, giving 1+1+2 = 4; character 2 starts after "a" (1
// byte) and the CJK character (3 bytes), at byte 4.
TEST(Utf8, CountsScalarValuesAndUtf16Units) {
  EXPECT_EQ(char_count("a名😀"), 3u);
  EXPECT_EQ(utf16_length("a名😀"), 4u);
  EXPECT_EQ(byte_offset_of_char("a名😀", 2), 4u);
}

// Each context call wraps the chain, so the last one added is printed first, joined by ": ".
TEST(ErrorChain, RendersOutermostFirst) {
  Error e = Error("disk full").context("写入文件失败").context("任务失败");
  EXPECT_EQ(error_text(e), "任务失败: 写入文件失败: disk full");
}

}  // namespace
}  // namespace korvale

namespace korvale {
namespace {

struct LowerCase {
  const char* text;
  const char* lower;
};

class LowerCaseUnicode : public ::testing::TestWithParam<LowerCase> {};

// Capital sigma lowercases to final ς when a cased letter precedes it and no cased letter follows,
// skipping case-ignorable characters on both sides; otherwise it becomes σ. For example, in "ΑΣΣ"
// the first sigma has a cased letter after it and the second does not, and in "1Σ" nothing cased
// comes before.
TEST_P(LowerCaseUnicode, CapitalSigmaTakesTheFinalFormAtTheEndOfAWord) {
  EXPECT_EQ(lower_case_unicode(GetParam().text), GetParam().lower);
}

INSTANTIATE_TEST_SUITE_P(
    FinalSigma, LowerCaseUnicode,
    ::testing::Values(LowerCase{"ΟΔΟΣ", "οδος"}, LowerCase{"Σ", "σ"}, LowerCase{"ΣΑ", "σα"},
                      LowerCase{"ΑΣΑ", "ασα"}, LowerCase{"ΑΣ ΑΣ", "ας ας"}, LowerCase{"ΑΣΣ", "ασς"},
                      LowerCase{"ΑΣ1", "ας1"}, LowerCase{"1Σ", "1σ"}, LowerCase{"aΣ", "aς"},
                      LowerCase{"İΣ", "i\u0307ς"},
                      // Case-ignorable characters between do not count, on either side.
                      LowerCase{"Α'Σ", "α'ς"}, LowerCase{"Α'ΣΑ", "α'σα"}, LowerCase{"ΑΣ'", "ας'"},
                      LowerCase{"ΑΣ'Α", "ασ'α"}, LowerCase{"ΑΣ\u0301", "ας\u0301"},
                      LowerCase{"ΑΣ\u0301Α", "ασ\u0301α"},
                      // The full stop is case-ignorable too, so a dot between labels joins them.
                      LowerCase{"ΟΔΟΣ.GR", "οδοσ.gr"}, LowerCase{"ΟΔΟΣ.", "οδος."},
                      LowerCase{"Α\u00adΣ", "α\u00adς"},
                      // A modifier letter is case-ignorable before it is cased.
                      LowerCase{"\u02b0Σ", "\u02b0σ"}, LowerCase{"ὈΔΥΣΣΕΎΣ", "ὀδυσσεύς"},
                      // Unchanged elsewhere.
                      LowerCase{"EXAMPLE.COM", "example.com"}, LowerCase{"İ", "i\u0307"},
                      LowerCase{"a\xff", "a\uFFFD"}));

}  // namespace
}  // namespace korvale
