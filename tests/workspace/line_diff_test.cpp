/*
 * Tests the line diff, split_lines, diff_lines and unified_diff, against hand-written expectations
 * and against GNU diff on generated texts. gnu_diff runs the system diff through popen. generate
 * makes reproducible edit pairs from a fixed-seed mt19937. count_lines counts a diff's changed
 * lines. apply_hunks replays our hunks on the old text to show that a diff differing from GNU's
 * still rebuilds the new text.
 */
#include "workspace/line_diff.h"

#include <stdio.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workspace/temp_tree.h"

namespace korvale {
namespace {

struct SplitCase {
  std::string text;
  std::vector<std::string> lines;
};

class SplitLinesTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitLinesTest, KeepsEveryKindOfEnding) {
  std::vector<std::string> got;
  for (auto line : split_lines(GetParam().text)) got.emplace_back(line);
  EXPECT_EQ(got, GetParam().lines);
}

// "\r", "\r\n" and "\n" each end a line, with CRLF taken as one ending. So "\r\r\n\n" yields "\r",
// "\r\n" and "\n". Text after the last ending is a final line, and empty text has none.
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitLinesTest,
    ::testing::Values(SplitCase{"", {}}, SplitCase{"a", {"a"}}, SplitCase{"a\n", {"a\n"}},
                      SplitCase{"a\r\nb\rc\n\nd", {"a\r\n", "b\r", "c\n", "\n", "d"}},
                      SplitCase{"\r\r\n\n", {"\r", "\r\n", "\n"}}, SplitCase{"x\r", {"x\r"}}));

std::string numbered(int count, int changed = -1, const std::string& ending = "\n") {
  std::string out;
  for (int i = 1; i <= count; ++i)
    out += (i == changed ? "changed " : "line ") + std::to_string(i) + ending;
  return out;
}

TEST(UnifiedDiff, IdenticalTextsGiveNothingAtAll) {
  auto diff = unified_diff("a\nb\n", "a\nb\n", "f.txt");
  EXPECT_EQ(diff.text, "");
  EXPECT_EQ(diff.additions, 0u);
  EXPECT_EQ(diff.deletions, 0u);
}

TEST(UnifiedDiff, OneChangeInTheMiddleOfAHundredLines) {
  auto diff = unified_diff(numbered(100), numbered(100, 50), "src/a.txt");
  EXPECT_EQ(diff.text,
            "--- a/src/a.txt\n+++ b/src/a.txt\n@@ -47,7 +47,7 @@\n line 47\n line 48\n line 49\n"
            "-line 50\n+changed 50\n line 51\n line 52\n line 53\n");
  EXPECT_EQ(diff.additions, 1u);
  EXPECT_EQ(diff.deletions, 1u);
}

// Changes at 10 and 17 leave six unchanged lines between them (11 to 16), so one hunk spans 7 to
// 20, which is 14 lines. Changes at 10 and 18 leave seven (11 to 17), giving hunks 7 to 13 and 15
// to 21.
TEST(UnifiedDiff, ChangesSixLinesApartShareAHunkSevenApartDoNot) {
  std::string six = numbered(30);
  std::string six_new = numbered(30, 10);
  six_new.replace(six_new.find("line 17\n"), 8, "changed 17\n");
  auto joined = unified_diff(six, six_new, "f");
  // This is false unless a second "@@ -" hunk header follows the first.
  EXPECT_EQ(joined.text.find("@@", joined.text.find("@@") + 2) != std::string::npos &&
                joined.text.find("@@ -", joined.text.find("@@ -") + 1) != std::string::npos,
            false)
      << joined.text;
  EXPECT_NE(joined.text.find("@@ -7,14 +7,14 @@\n"), std::string::npos) << joined.text;

  std::string seven_new = numbered(30, 10);
  seven_new.replace(seven_new.find("line 18\n"), 8, "changed 18\n");
  auto split = unified_diff(six, seven_new, "f");
  EXPECT_NE(split.text.find("@@ -7,7 +7,7 @@\n"), std::string::npos) << split.text;
  EXPECT_NE(split.text.find("@@ -15,7 +15,7 @@\n"), std::string::npos) << split.text;
}

TEST(UnifiedDiff, MarksALastLineWithoutEnding) {
  auto diff = unified_diff("a\nb", "a\nc", "f");
  // The marker follows each side's last line when that line has no ending.
  EXPECT_EQ(diff.text,
            "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"
            "\\ No newline at end of file\n");
}

TEST(UnifiedDiff, AddedAndDeletedFilesUseEmptyRanges) {
  // An added file's old range is "0,0"; a deleted one-line file's old range is "1" and its new
  // range "0,0".
  EXPECT_EQ(unified_diff("", "x\ny\n", "n").text, "--- a/n\n+++ b/n\n@@ -0,0 +1,2 @@\n+x\n+y\n");
  EXPECT_EQ(unified_diff("x\n", "", "n").text, "--- a/n\n+++ b/n\n@@ -1 +0,0 @@\n-x\n");
  EXPECT_EQ(unified_diff("", "", "n").text, "");
}

TEST(UnifiedDiff, LineEndingChangesTouchEveryLine) {
  // "a\r\n" and "a\n" differ as lines, so both lines count as removed and added.
  auto diff = unified_diff("a\r\nb\r\n", "a\nb\n", "f");
  EXPECT_EQ(diff.additions, 2u);
  EXPECT_EQ(diff.deletions, 2u);
  auto lone_cr = unified_diff("a\rb\r", "a\rc\r", "f");
  // The lines keep their lone CR endings and carry no "\n", so the diff lines run together in the
  // text.
  EXPECT_EQ(lone_cr.text, "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\r-b\r+c\r");
}

TEST(DiffLines, IsMinimal) {
  // "abcabba" to "cbabac": the classic example with an edit distance of 5.
  auto to_lines = [](const std::string& s) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < s.size(); ++i) out.push_back(std::string_view(s).substr(i, 1));
    return out;
  };
  // The LCS has length 4, so 7 + 6 - 2*4 = 5 deletions and insertions.
  const std::string a = "abcabba", b = "cbabac";
  auto ops = diff_lines(to_lines(a), to_lines(b));
  EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](LineOp op) { return op != LineOp::kKeep; }),
            5);
}

// GNU diff -d (minimal) writes the same unified form for LF and CRLF texts.
std::string gnu_diff(const std::filesystem::path& a, const std::filesystem::path& b,
                     const std::string& name) {
  // -d asks for a minimal diff and -u for three context lines. The labels replace file names and
  // timestamps, so the headers read like ours.
  std::string command = "diff -d -u --label 'a/" + name + "' --label 'b/" + name + "' '" +
                        a.string() + "' '" + b.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The exit status is not checked; only the text written is compared.
  pclose(pipe);
  return out;
}

// Applies the hunks of `diff` to `old_text`; checks that the diff is sound.
std::string apply_hunks(const std::string& old_text, const std::string& diff) {
  auto old_lines = split_lines(old_text);
  std::string out;
  std::size_t at = 0;
  auto lines = split_lines(diff);
  // Indexes 0 and 1 are the --- and +++ headers. `at` is the index of the next old line not yet
  // used.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.starts_with("@@ -")) {
      // stoul stops at the comma or space. For "@@ -47,7", start is 47 and copying goes up to
      // index 46. An empty range like "-0,0" names the line after which to insert, so no 1 is
      // taken off.
      std::size_t start = std::stoul(std::string(line.substr(4)));
      std::size_t comma = line.find(',');
      std::size_t space = line.find(' ', 4);
      // A comma before the first space means the old range has a count. Without one ("-1 +0,0")
      // the count is 1.
      bool empty = comma < space && line.substr(comma + 1, space - comma - 1) == "0";
      std::size_t first = empty ? start : start - 1;
      while (at < first) out += old_lines[at++];
      continue;
    }
    if (line.starts_with("\\")) {
      // Only an added line took its "\n" from the diff's own line break. Context lines come from
      // old_lines and already lack the ending.
      if (!out.empty() && out.back() == '\n' && i >= 1 && lines[i - 1].starts_with("+"))
        out.pop_back();
      continue;
    }
    std::string_view body = line.substr(1);
    // Context copies the old line rather than the body, so its real ending (CRLF, or none) is
    // kept.
    if (line[0] == ' ') out += old_lines[at++];
    if (line[0] == '-') ++at;
    if (line[0] == '+') {
      // The marker line's "\n" is not part of the text; handled above.
      out += body;
    }
  }
  while (at < old_lines.size()) out += old_lines[at++];
  return out;
}

struct Generated {
  std::string old_text, new_text;
};

// Texts with `alphabet` distinct line bodies (0: every line distinct), edited by
// deletions, insertions and replacements, with LF or CRLF endings and with or
// without a final line feed.
Generated generate(std::mt19937& random, int c, int alphabet) {
  // c picks the variant. c%3==2 uses CRLF, c%4==1 appends a line, c%5==3 strips new's last ending,
  // and c%7==4 strips old's. For example, c=4 gives LF text whose old side lacks its final ending.
  const std::string ending = c % 3 == 2 ? "\r\n" : "\n";
  int serial = 0;
  auto body = [&]() {
    // With alphabet 0 the serial makes every body unique across both texts. Otherwise bodies
    // repeat among l0 to l4.
    return alphabet == 0 ? "u" + std::to_string(serial++)
                         : "l" + std::to_string(random() % static_cast<unsigned>(alphabet));
  };
  Generated g;
  const int count = static_cast<int>(random() % 40);
  for (int i = 0; i < count; ++i) g.old_text += body() + ending;
  for (auto line : split_lines(g.old_text)) {
    // roll 0 deletes the line (one in ten), 1 inserts a new line before keeping it, 2 replaces it,
    // and 3 to 9 keep it. The prefixes n, r and t never match an old body.
    const int roll = static_cast<int>(random() % 10);
    if (roll == 0) continue;                             // deleted
    if (roll == 1) g.new_text += "n" + body() + ending;  // inserted before
    if (roll == 2) {
      g.new_text += "r" + body() + ending;
      continue;
    }  // replaced
    g.new_text += line;
  }
  if (c % 4 == 1) g.new_text += "t" + body() + ending;
  if (c % 5 == 3 && !g.new_text.empty()) g.new_text.resize(g.new_text.size() - ending.size());
  if (c % 7 == 4 && !g.old_text.empty()) g.old_text.resize(g.old_text.size() - ending.size());
  return g;
}

std::size_t count_lines(const std::string& diff, char sign) {
  std::size_t n = 0;
  for (auto line : split_lines(diff)) {
    // This skips the "--- " and "+++ " headers. Generated bodies start with l, u, n, r or t, so no
    // changed line looks like a header.
    if (line.starts_with(std::string(1, sign)) && !line.starts_with(std::string(3, sign) + " "))
      ++n;
  }
  return n;
}

TEST(UnifiedDiff, MatchesGnuDiffByteForByteWhereTheScriptIsUnique) {
  testing::TempDir tmp;
  std::mt19937 random(7);
  for (int c = 0; c < 100; ++c) {
    const Generated g = generate(random, c, 0);
    testing::write_file(tmp / "old", g.old_text);
    testing::write_file(tmp / "new", g.new_text);
    // With unique lines the shortest edit script is unique, so our text must equal GNU diff's byte
    // for byte, hunks and markers included.
    ASSERT_EQ(unified_diff(g.old_text, g.new_text, "dir/f.txt").text,
              gnu_diff(tmp / "old", tmp / "new", "dir/f.txt"))
        << "case " << c;
  }
}

TEST(UnifiedDiff, IsAsShortAsGnuDiffAndSoundOnRepetitiveTexts) {
  testing::TempDir tmp;
  std::mt19937 random(20240601);
  for (int c = 0; c < 100; ++c) {
    const Generated g = generate(random, c, 5);
    testing::write_file(tmp / "old", g.old_text);
    testing::write_file(tmp / "new", g.new_text);
    const std::string expected = gnu_diff(tmp / "old", tmp / "new", "dir/f.txt");
    const UnifiedDiff ours = unified_diff(g.old_text, g.new_text, "dir/f.txt");
    // Many scripts are equally short here; any of them will do.
    ASSERT_EQ(ours.additions, count_lines(expected, '+')) << "case " << c;
    ASSERT_EQ(ours.deletions, count_lines(expected, '-')) << "case " << c;
    ASSERT_EQ(ours.text.empty(), expected.empty()) << "case " << c;
    if (!ours.text.empty()) {
      EXPECT_EQ(apply_hunks(g.old_text, ours.text), g.new_text) << "case " << c << "\n"
                                                                << ours.text;
    }
  }
}

}  // namespace
}  // namespace korvale
