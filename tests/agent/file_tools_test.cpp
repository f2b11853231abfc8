/*
 * Tests the workspace file tools reached through run_file_tool and file_tool_job, together with
 * the line helpers split_text_lines, number_lines and read_text_file. Each fixture instance makes
 * a temporary folder holding the workspace "ws" and a sibling "outside", so symlinks and ".."
 * paths can point out of the workspace. Tests either demand failure and compare the rendered error
 * text, or demand success and compare the text result. Beyond dispatch and argument checks, they
 * cover confinement to the workspace, list depth and entry limits, read windows and cuts, binary
 * and size detection, regex search, and the write and edit rules.
 */
#include "agent/file_tools.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/text_file.h"
#include "common/error.h"
#include "support/temp_dir.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::TempDir;

// Creates missing parent folders first and writes in binary mode, so CRLF endings and NUL bytes
// reach the disk unchanged.
void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Reads the whole file in binary mode; tests use it to prove that files outside the workspace kept
// their bytes.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits on '\n' only, so "a\nb\n" gives {"a", "b"} with no empty last element, and any '\r' stays
// in its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class FileToolsTest : public ::testing::Test {
 protected:
  // The workspace and a sibling folder outside it that links may point to.
  TempDir temp_;
  // temp_ is declared before root_ and outside_, so it exists when these initializers call
  // temp_.path().
  fs::path root_ = temp_.path() / "ws";
  fs::path outside_ = temp_.path() / "outside";

  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }

  // may_write defaults to true, so read-only behaviour is tested only where a call passes false.
  Result<FileToolOutput> run(std::string_view tool, const json& input, bool may_write = true) {
    return run_file_tool(root_, tool, input, may_write);
  }

  // The rendered error of a call that must fail.
  std::string error_of(std::string_view tool, const json& input, bool may_write = true) {
    auto result = run(tool, input, may_write);
    // gtest evaluates the streamed text only when the expectation fails, which is exactly when the
    // result holds a value, so the dereference is only reached with a value present.
    EXPECT_FALSE(result.has_value()) << "unexpected success: " << result->result;
    // Returns an empty string on unexpected success, so the caller's EXPECT_EQ also fails and
    // shows the difference.
    return result ? std::string() : error_text(result.error());
  }

  std::string result_of(std::string_view tool, const json& input, bool may_write = true) {
    auto result = run(tool, input, may_write);
    // As in error_of, error() is only evaluated in the failing case, when the result holds an
    // error.
    EXPECT_TRUE(result.has_value()) << error_text(result.error());
    return result ? result->result : std::string();
  }
};

// ---- arguments and dispatch ----

TEST_F(FileToolsTest, UnknownToolNameIsRefused) {
  // Differs from list_files only by a capital letter, so this shows tool names are matched
  // case-sensitively.
  EXPECT_EQ(error_of("List_files", json::object()), "未知的文件工具：List_files");
}

TEST_F(FileToolsTest, RequiredArgumentsMustBeStrings) {
  // A number where the path string belongs is reported the same way as a missing argument.
  EXPECT_EQ(error_of("read_file", json{{"path", 3}}), "缺少参数 path");
  EXPECT_EQ(error_of("search_files", json::object()), "缺少参数 pattern");
  EXPECT_EQ(error_of("write_file", json{{"path", "a"}}), "缺少参数 content");
  // With both texts absent in turn, these two checks show each of old_text and new_text is
  // required separately.
  EXPECT_EQ(error_of("edit_file", json{{"path", "a"}, {"new_text", "x"}}), "缺少参数 old_text");
  EXPECT_EQ(error_of("edit_file", json{{"path", "a"}, {"old_text", "x"}}), "缺少参数 new_text");
}

TEST_F(FileToolsTest, JobOwnsItsInputsAndRunsTheTool) {
  write(root_ / "a.txt", "x\n");
  // The json temporary is destroyed at the end of this statement, so running the job afterwards
  // shows it does not depend on the caller's arguments staying alive.
  FileToolJob job = file_tool_job(root_, "read_file", json{{"path", "a.txt"}}, false);
  auto out = job();
  ASSERT_TRUE(out) << error_text(out.error());
  // Read output is the line number right-aligned in five columns, a tab, then the text; the file's
  // final newline adds no extra line.
  EXPECT_EQ(out->result, "    1\tx");
  EXPECT_EQ(out->event_message, "读取 a.txt");
}

// ---- confinement ----

struct OutsideCase {
  const char* tool;
  const char* path;
  // Names the case in gtest output as the tool and the quoted path, instead of a byte dump.
  const char* shown;  // the trimmed text in the message
};

void PrintTo(const OutsideCase& c, std::ostream* os) {
  *os << c.tool << " \"" << c.path << '"';
}

class ConfinementTest : public FileToolsTest, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(ConfinementTest, PathsLeavingTheWorkspaceAreRefused) {
  write(outside_ / "secret.txt", "secret\n");
  // A folder link to the whole outside folder and a file link to the single outside file.
  fs::create_directory_symlink(outside_, root_ / "escape");
  fs::create_symlink(outside_ / "secret.txt", root_ / "secret-link.txt");
  const OutsideCase& c = GetParam();
  std::string path = c.path;
  // A leading "@" marks a path under the temp folder, made absolute only here because the folder
  // is not known when the cases are built.
  if (path.starts_with("@")) path = (temp_.path() / path.substr(1)).native();
  std::string shown = c.shown;
  if (shown.starts_with("@")) shown = (temp_.path() / shown.substr(1)).native();
  // One input serves every tool, since each reads only its own keys; pattern and old_text match
  // "secret", so any call that got past confinement would succeed instead of failing on arguments.
  json input{{"path", path},
             {"pattern", "secret"},
             {"content", "x"},
             {"old_text", "secret"},
             {"new_text", "y"}};
  // The message echoes the path without surrounding spaces, as the " a/../../x " case shows.
  EXPECT_EQ(error_of(c.tool, input), "路径超出工作区范围：" + shown);
  // The outside file still holding its original bytes shows that write_file and edit_file changed
  // nothing through the links.
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "secret\n");
}

// Cases cover a lexical "..", an absolute path outside, a linked folder, a linked file, and a path
// that only escapes after ".." is applied.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfinementTest,
    ::testing::Values(OutsideCase{"read_file", "../outside/secret.txt", "../outside/secret.txt"},
                      OutsideCase{"read_file", " a/../../x ", "a/../../x"},
                      OutsideCase{"read_file", "@outside/secret.txt", "@outside/secret.txt"},
                      OutsideCase{"read_file", "escape/secret.txt", "escape/secret.txt"},
                      OutsideCase{"read_file", "secret-link.txt", "secret-link.txt"},
                      OutsideCase{"list_files", "escape", "escape"},
                      OutsideCase{"list_files", "..", ".."},
                      OutsideCase{"search_files", "escape", "escape"},
                      OutsideCase{"search_files", "secret-link.txt", "secret-link.txt"},
                      OutsideCase{"write_file", "escape/secret.txt", "escape/secret.txt"},
                      OutsideCase{"write_file", "escape/new/deeper.txt", "escape/new/deeper.txt"},
                      OutsideCase{"write_file", "secret-link.txt", "secret-link.txt"},
                      OutsideCase{"edit_file", "escape/secret.txt", "escape/secret.txt"},
                      OutsideCase{"edit_file", "secret-link.txt", "secret-link.txt"}));

TEST_F(FileToolsTest, WriteThroughLinkOutsideCreatesNothingThere) {
  fs::create_directory_symlink(outside_, root_ / "escape");
  EXPECT_THAT(error_of("write_file", json{{"path", "escape/new/file.txt"}, {"content", "x"}}),
              HasSubstr("路径超出工作区范围"));
  // The missing folder "new" is not created outside, so confinement is checked before any folders
  // are made.
  EXPECT_FALSE(fs::exists(outside_ / "new"));
}

TEST_F(FileToolsTest, DanglingLinkIsNeverWrittenThrough) {
  // The link's target does not exist yet, so only the final open can notice it.
  fs::create_symlink(outside_ / "planted.txt", root_ / "planted.txt");
  const std::string error = error_of("write_file", json{{"path", "planted.txt"}, {"content", "x"}});
  // The error names the link's path in the workspace.
  EXPECT_THAT(error, HasSubstr("planted.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "planted.txt"));
}

TEST_F(FileToolsTest, AbsolutePathInsideAndLinksWithinTheWorkspaceAreAccepted) {
  write(root_ / "src" / "a.txt", "inside\n");
  // The link target lies inside the workspace, so reads through it are allowed.
  fs::create_directory_symlink(root_ / "src", root_ / "alias");
  EXPECT_EQ(result_of("read_file", json{{"path", (root_ / "src" / "a.txt").native()}}),
            "    1\tinside");
  EXPECT_EQ(result_of("read_file", json{{"path", "alias/a.txt"}}), "    1\tinside");
  // "x" does not exist, so "." and ".." are applied to the path text before the file is looked up.
  EXPECT_EQ(result_of("read_file", json{{"path", "src/./x/../a.txt"}}), "    1\tinside");
}

TEST_F(FileToolsTest, LinkedDependencyFolderCanBeReadButNotWritten) {
  // Isolated workspaces link the project's node_modules in at the top level.
  write(outside_ / "node_modules" / "pkg" / "index.js", "module.exports = 1;\n");
  fs::create_directory_symlink(outside_ / "node_modules", root_ / "node_modules");
  EXPECT_EQ(result_of("read_file", json{{"path", "node_modules/pkg/index.js"}}),
            "    1\tmodule.exports = 1;");
  // Listing enters the linked node_modules when it is the named root, and shows paths relative to
  // the workspace rather than to the link target.
  EXPECT_EQ(result_of("list_files", json{{"path", "node_modules"}}),
            "node_modules/pkg/\nnode_modules/pkg/index.js");
  // The write is refused with the protected-folder message rather than the outside-workspace one.
  EXPECT_EQ(error_of("write_file", json{{"path", "node_modules/pkg/index.js"}, {"content", ""}}),
            "该目录受保护，不能写入：node_modules/pkg/index.js");
  EXPECT_EQ(slurp(outside_ / "node_modules" / "pkg" / "index.js"), "module.exports = 1;\n");
}

TEST_F(FileToolsTest, OtherLinkedFoldersOutsideAreNotReadThrough) {
  write(outside_ / "cfg" / "x.txt", "x\n");
  fs::create_directory_symlink(outside_ / "cfg", root_ / "dist");
  // Only node_modules gets the read exception; a linked "dist" pointing outside is refused like
  // any other escape.
  EXPECT_EQ(error_of("read_file", json{{"path", "dist/x.txt"}}), "路径超出工作区范围：dist/x.txt");
}

TEST_F(FileToolsTest, WalksDoNotFollowLinksBelowTheirRoot) {
  write(outside_ / "secret.txt", "needle\n");
  write(root_ / "own.txt", "needle\n");
  fs::create_directory_symlink(outside_, root_ / "escape");
  fs::create_symlink(outside_ / "secret.txt", root_ / "link.txt");
  // Both the folder link and the file link lead to text containing "needle", yet only the real
  // file matches.
  EXPECT_EQ(result_of("search_files", json{{"pattern", "needle"}}), "own.txt:1: needle");
  const std::string listing = result_of("list_files", json{{"depth", 3}});
  EXPECT_THAT(listing, HasSubstr("escape\n"));  // shown without a slash, not entered
  EXPECT_THAT(listing, Not(HasSubstr("escape/")));
}

// ---- list_files ----

TEST_F(FileToolsTest, ListsTwoLevelsWithoutIgnoredFolders) {
  write(root_ / "src" / "main.cpp", "");
  write(root_ / "src" / "deep" / "hidden.txt", "");
  write(root_ / "node_modules" / "x.js", "");
  write(root_ / ".git" / "HEAD", "");
  write(root_ / "src" / "build" / "out.o", "");
  write(root_ / "build", "a file named like an ignored folder");
  auto out = run("list_files", json::object());
  ASSERT_TRUE(out) << error_text(out.error());
  // Sibling order is not asserted, so the lines are sorted before comparing.
  auto lines = lines_of(out->result);
  std::sort(lines.begin(), lines.end());
  // The default depth of two shows src/deep/ but not its contents. node_modules and .git are
  // skipped, and so is a "build" folder even inside src, while a plain file named "build" is still
  // listed. Folders end in "/".
  EXPECT_EQ(lines, (std::vector<std::string>{"build", "src/", "src/deep/", "src/main.cpp"}));
  // The workspace root is shown as "/" in the event message.
  EXPECT_EQ(out->event_message, "浏览目录 /");
}

TEST_F(FileToolsTest, ListsEachFolderBeforeItsContents) {
  write(root_ / "a" / "b" / "c.txt", "");
  // Pre-order: each folder line comes before the lines of its contents.
  EXPECT_EQ(result_of("list_files", json{{"depth", 3}}), "a/\na/b/\na/b/c.txt");
}

struct DepthCase {
  // Kept as json so that non-integer and missing depths can be given; null means the key is left
  // out.
  json depth;
  // Expected line count; the tree is one chain of folders, so each listed level adds exactly one
  // line.
  std::size_t levels;
};

void PrintTo(const DepthCase& c, std::ostream* os) {
  *os << "depth " << c.depth.dump();
}

class ListDepthTest : public FileToolsTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(ListDepthTest, DepthIsClampedToOneToFour) {
  // Five nested folders and a file, six levels, deeper than any allowed depth.
  write(root_ / "1" / "2" / "3" / "4" / "5" / "6.txt", "");
  json input = json::object();
  if (!GetParam().depth.is_null()) input["depth"] = GetParam().depth;
  EXPECT_EQ(lines_of(result_of("list_files", input)).size(), GetParam().levels);
}

// Absent, negative, fractional and string depths all give the default of 2. 0 is raised to 1 and 9
// is lowered to 4, while 1 and 3 are kept.
INSTANTIATE_TEST_SUITE_P(Cases, ListDepthTest,
                         ::testing::Values(DepthCase{json(), 2}, DepthCase{json(0), 1},
                                           DepthCase{json(1), 1}, DepthCase{json(3), 3},
                                           DepthCase{json(9), 4}, DepthCase{json(-3), 2},
                                           DepthCase{json(2.5), 2}, DepthCase{json("3"), 2}));

TEST_F(FileToolsTest, ListingStopsAfterFiveHundredEntries) {
  for (int i = 0; i < 500; ++i) write(root_ / fmt::format("f{}", i), "");
  auto exact = lines_of(result_of("list_files", json::object()));
  // Exactly 500 entries are listed without the truncation notice.
  EXPECT_EQ(exact.size(), 500u);
  EXPECT_THAT(exact.back(), Not(HasSubstr("已截断")));
  write(root_ / "one-more", "");
  auto over = lines_of(result_of("list_files", json::object()));
  // With 501 entries, 500 lines are kept and the notice takes the place of the rest, so there are
  // 501 lines.
  ASSERT_EQ(over.size(), 501u);
  EXPECT_EQ(over.back(), "…（结果过多，已截断，请缩小范围）");
}

TEST_F(FileToolsTest, ListingEmptyAndMissingFolders) {
  fs::create_directories(root_ / "empty");
  write(root_ / "file.txt", "");
  auto empty = run("list_files", json{{"path", "empty"}});
  ASSERT_TRUE(empty);
  // An empty folder gives a placeholder text, not an empty result.
  EXPECT_EQ(empty->result, "（空目录）");
  EXPECT_EQ(empty->event_message, "浏览目录 empty");
  EXPECT_EQ(error_of("list_files", json{{"path", "nope"}}), "目录不存在：nope");
  // A path naming a file gets the same folder-not-found message as a missing path.
  EXPECT_EQ(error_of("list_files", json{{"path", "file.txt"}}), "目录不存在：file.txt");
}

// ---- read_file ----

TEST_F(FileToolsTest, ReadsNumberedLinesWithinTheWindow) {
  write(root_ / "three.txt", "one\r\ntwo\nthree");
  // The CRLF ending is removed, and the last line counts even without a final newline.
  EXPECT_EQ(result_of("read_file", json{{"path", "three.txt"}}),
            "    1\tone\n    2\ttwo\n    3\tthree");
  // end_line is inclusive; stopping before the last line appends a notice with the total line
  // count (3).
  EXPECT_EQ(result_of("read_file", json{{"path", "three.txt"}, {"end_line", 2}}),
            "    1\tone\n    2\ttwo\n…（文件共 3 行，可用 start_line / end_line 读取其余部分）");
  EXPECT_EQ(result_of("read_file", json{{"path", "three.txt"}, {"start_line", 2}}),
            "    2\ttwo\n    3\tthree");
  // start_line 0 is treated as 1.
  EXPECT_EQ(result_of("read_file", json{{"path", "three.txt"}, {"start_line", 0}, {"end_line", 1}}),
            "    1\tone\n…（文件共 3 行，可用 start_line / end_line 读取其余部分）");
}

TEST_F(FileToolsTest, EmptyLineWindowIsAnError) {
  // Three lines, because the trailing newline does not start a fourth line.
  write(root_ / "three.txt", "1\n2\n3\n");
  EXPECT_EQ(error_of("read_file", json{{"path", "three.txt"}, {"start_line", 4}}),
            "行号范围无效（文件共 3 行）");
  EXPECT_EQ(error_of("read_file", json{{"path", "three.txt"}, {"end_line", 0}}),
            "行号范围无效（文件共 3 行）");
  // A start near the integer limit must not wrap the default window around.
  EXPECT_EQ(
      error_of("read_file", json{{"path", "three.txt"}, {"start_line", 18446744073709551615ull}}),
      "行号范围无效（文件共 3 行）");
}

TEST_F(FileToolsTest, DefaultWindowIsTwoThousandLines) {
  std::string text;
  for (int i = 1; i <= 2001; ++i) text += "x\n";
  write(root_ / "long.txt", text);
  auto lines = lines_of(result_of("read_file", json{{"path", "long.txt"}}));
  ASSERT_EQ(lines.size(), 2001u);
  EXPECT_EQ(lines[1999], " 2000\tx");
  EXPECT_EQ(lines.back(), "…（文件共 2001 行，可用 start_line / end_line 读取其余部分）");
}

TEST_F(FileToolsTest, WideLineNumbersAreWrittenWhole) {
  // 100,000 newlines make 100,000 empty lines, so the last line's number has six digits.
  write(root_ / "many.txt", std::string(100000, '\n'));
  // A number wider than five columns is written in full, followed by the tab and the empty text.
  EXPECT_EQ(result_of("read_file", json{{"path", "many.txt"}, {"start_line", 100000}}), "100000\t");
}

TEST_F(FileToolsTest, LongResultIsCutInTheMiddleByCharacters) {
  // 100,000 three-byte characters on one line: the cut counts characters.
  std::string line;
  for (int i = 0; i < 100000; ++i) line += "中";
  write(root_ / "wide.txt", line);
  const std::string out = result_of("read_file", json{{"path", "wide.txt"}});
  const std::string numbered = "    1\t" + line;  // 100,006 characters
  // The result keeps the first 60,000 characters: the 6-character prefix plus 59,994 three-byte
  // characters.
  const std::string head = numbered.substr(0, 6 + (60000 - 6) * 3);
  const std::string tail = line.substr(line.size() - 30000 * 3);
  // It then keeps the last 30,000 characters, so 100,006 − 90,000 = 10,006 characters are reported
  // as left out in the middle.
  EXPECT_EQ(out, head + "\n…（已省略 10006 个字符）…\n" + tail);
}

TEST_F(FileToolsTest, EmptyFileAndMissingFile) {
  write(root_ / "empty.txt", "");
  auto out = run("read_file", json{{"path", "empty.txt"}});
  ASSERT_TRUE(out);
  // An empty file gives a placeholder text.
  EXPECT_EQ(out->result, "（空文件）");
  EXPECT_EQ(out->event_message, "读取 empty.txt");
  // The message echoes the path including its leading space.
  EXPECT_EQ(error_of("read_file", json{{"path", " missing.txt"}}), "文件不存在： missing.txt");
  fs::create_directories(root_ / "dir");
  // A folder is reported the same way as a missing file.
  EXPECT_EQ(error_of("read_file", json{{"path", "dir"}}), "文件不存在：dir");
}

TEST_F(FileToolsTest, BinaryIsJudgedByTheFirst8000Bytes) {
  // The NUL byte is the 8001st byte, just past the inspected range, so the file reads as one text
  // line.
  write(root_ / "late.bin", std::string(8000, 'a') + std::string(1, '\0'));
  EXPECT_EQ(lines_of(result_of("read_file", json{{"path", "late.bin"}})).size(), 1u);
  // Here the NUL is the 8000th byte, inside the inspected range, so the file is treated as binary.
  write(root_ / "early.bin", std::string(7999, 'a') + std::string(1, '\0'));
  EXPECT_EQ(error_of("read_file", json{{"path", "early.bin"}}),
            "二进制文件无法以文本读取：early.bin");
}

TEST_F(FileToolsTest, FilesAboveTwoMegabytesAreNotRead) {
  write(root_ / "limit.txt", std::string(kMaxTextFileBytes, 'a'));
  // A file of exactly kMaxTextFileBytes is still read; one byte more is refused.
  EXPECT_TRUE(run("read_file", json{{"path", "limit.txt"}}));
  write(root_ / "big.txt", std::string(kMaxTextFileBytes + 1, 'a'));
  EXPECT_EQ(error_of("read_file", json{{"path", "big.txt"}}), "文件过大（超过 2 MB）：big.txt");
}

TEST(ReadTextFile, DoesNotTrustTheReportedSize) {
  // Files under /proc report a size of 0 but have content.
  auto text = read_text_file("/proc/self/status", "status");
  ASSERT_TRUE(text) << error_text(text.error());
  EXPECT_THAT(*text, HasSubstr("Name:"));
}

TEST_F(FileToolsTest, InvalidUtf8IsReplaced) {
  write(root_ / "latin1.txt", "caf\xe9\n");
  // The lone byte is not valid UTF-8 and is replaced by U+FFFD rather than rejected.
  EXPECT_EQ(result_of("read_file", json{{"path", "latin1.txt"}}), "    1\tcaf\uFFFD");
}

// ---- lines ----

struct SplitCase {
  std::string text;
  std::vector<std::string> lines;
};

// Printed as a JSON string, so control characters appear escaped in test names.
void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << json(c.text).dump();
}

class SplitLinesTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitLinesTest, SplitsLikeTheLineModel) {
  std::vector<std::string> got;
  // The helper yields views; each is copied into a std::string so it can be compared.
  for (auto line : split_text_lines(GetParam().text)) got.emplace_back(line);
  EXPECT_EQ(got, GetParam().lines);
}

// Only "\n" or "\r\n" ends a line. A lone '\r' stays in the text, a final terminator adds no empty
// line, and "\n" alone is one empty line. In "a\r\r\n" only the '\r' right before '\n' is removed.
INSTANTIATE_TEST_SUITE_P(Cases, SplitLinesTest,
                         ::testing::Values(SplitCase{"", {}}, SplitCase{"a\nb\n", {"a", "b"}},
                                           SplitCase{"a\r\nb", {"a", "b"}}, SplitCase{"\n", {""}},
                                           SplitCase{"a\n\nb", {"a", "", "b"}},
                                           SplitCase{"a\rb\r", {"a\rb\r"}},
                                           SplitCase{"a\r\r\n", {"a\r"}}));

TEST(NumberLines, RightAlignsInFiveColumns) {
  // Numbering starts from the given first number; 10 follows 9 in the same five-column width.
  EXPECT_EQ(number_lines({"x", "y"}, 9), (std::vector<std::string>{"    9\tx", "   10\ty"}));
  // A number wider than five digits is written in full.
  EXPECT_EQ(number_lines({"z"}, 123456), (std::vector<std::string>{"123456\tz"}));
}

// ---- search_files ----

TEST_F(FileToolsTest, SearchShowsTrimmedMatchesWithLineNumbers) {
  // Matched lines are shown without their leading and trailing spaces.
  write(root_ / "src" / "a.cpp", "int x;\n   return needle;  \nneedle\n");
  write(root_ / "node_modules" / "n.js", "needle\n");
  write(root_ / "src" / "build" / "gen.cpp", "needle\n");
  // A file with a NUL byte is skipped as binary, and one past the size limit is skipped as too
  // large; neither produces an error.
  write(root_ / "bin.dat", std::string("needle\0", 7));
  write(root_ / "huge.txt", std::string(kMaxTextFileBytes, 'x') + "needle");
  // The pattern is a regular expression: "need(le)" matches "needle" through a group.
  auto out = run("search_files", json{{"pattern", "need(le)"}});
  ASSERT_TRUE(out) << error_text(out.error());
  // The copies in node_modules and src/build are also absent from the results.
  EXPECT_EQ(out->result, "src/a.cpp:2: return needle;\nsrc/a.cpp:3: needle");
  EXPECT_EQ(out->event_message, "搜索 need(le)");
}

TEST_F(FileToolsTest, SearchIsCaseSensitiveUnlessThePatternSaysOtherwise) {
  write(root_ / "a.txt", "Needle\n");
  // A search with no match returns a text result, not an error.
  EXPECT_EQ(result_of("search_files", json{{"pattern", "needle"}}), "无匹配结果");
  EXPECT_EQ(result_of("search_files", json{{"pattern", "(?i)needle"}}), "a.txt:1: Needle");
  write(root_ / "b.txt", "ÄPFEL\n");
  // "(?i)" makes the search ignore case, and this also covers non-ASCII letters such as Ä and ä.
  EXPECT_EQ(result_of("search_files", json{{"pattern", "(?i)äpfel"}, {"path", "b.txt"}}),
            "b.txt:1: ÄPFEL");
}

TEST_F(FileToolsTest, SearchLimitedToAFolderOrAFile) {
  write(root_ / "a" / "x.txt", "hit\n");
  write(root_ / "b" / "y.txt", "hit\n");
  EXPECT_EQ(result_of("search_files", json{{"pattern", "hit"}, {"path", "b"}}), "b/y.txt:1: hit");
  EXPECT_EQ(result_of("search_files", json{{"pattern", "hit"}, {"path", "a/x.txt"}}),
            "a/x.txt:1: hit");
  // A missing path gives the no-match text rather than an error.
  EXPECT_EQ(result_of("search_files", json{{"pattern", "hit"}, {"path", "nope"}}), "无匹配结果");
}

TEST_F(FileToolsTest, SearchCutsLinesToTwoHundredCharacters) {
  std::string line;
  for (int i = 0; i < 300; ++i) line += "字";
  write(root_ / "a.txt", line + "\n");
  const std::string out = result_of("search_files", json{{"pattern", "字"}});
  // The 300 three-byte characters are cut to the first 200 characters (600 bytes), with no marker
  // added.
  EXPECT_EQ(out, "a.txt:1: " + line.substr(0, 200 * 3));
}

TEST_F(FileToolsTest, SearchStopsAtTwoHundredMatches) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "hit\n";
  write(root_ / "a.txt", text);
  auto lines = lines_of(result_of("search_files", json{{"pattern", "hit"}}));
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[199], "a.txt:200: hit");
  EXPECT_EQ(lines.back(), "…（匹配过多，已截断）");
  write(root_ / "b.txt", text);  // a second file adds nothing past the limit
  EXPECT_EQ(lines_of(result_of("search_files", json{{"pattern", "hit"}})).size(), 201u);
}

struct BadPatternCase {
  const char* pattern;
};

void PrintTo(const BadPatternCase& c, std::ostream* os) {
  *os << c.pattern;
}

class BadPatternTest : public FileToolsTest,
                       public ::testing::WithParamInterface<BadPatternCase> {};

TEST_P(BadPatternTest, PatternsThatDoNotCompileAreErrors) {
  auto out = run("search_files", json{{"pattern", GetParam().pattern}});
  ASSERT_FALSE(out);
  // The error chain has two entries: the fixed invalid-pattern message and a non-empty detail from
  // the regex engine.
  ASSERT_EQ(out.error().chain().size(), 2u);
  EXPECT_EQ(out.error().message(), "无效的正则表达式");
  EXPECT_FALSE(out.error().chain()[1].empty());
}

// Cases: an unclosed group, a lookahead, a lookbehind and a backreference, each rejected when the
// pattern is compiled.
INSTANTIATE_TEST_SUITE_P(Cases, BadPatternTest,
                         ::testing::Values(BadPatternCase{"(unbalanced"}, BadPatternCase{"a(?=b)"},
                                           BadPatternCase{"a(?<!b)"}, BadPatternCase{"(a)\\1"}));

TEST_F(FileToolsTest, CatastrophicPatternFinishes) {
  // Exponential for a backtracking engine; linear here.
  write(root_ / "a.txt", std::string(100000, 'a') + "b\n" + std::string(50, 'a') + "\n");
  // "$" matches at the end of each line, so only the second line, which is all "a", matches; the
  // first line ends in "b".
  EXPECT_EQ(result_of("search_files", json{{"pattern", "(a+)+$"}}),
            "a.txt:2: " + std::string(50, 'a'));
}

// ---- write_file ----

TEST_F(FileToolsTest, WriteCreatesFoldersThenOverwrites) {
  auto created = run("write_file", json{{"path", "src/new/a.txt"}, {"content", "1\r\n2\n"}});
  ASSERT_TRUE(created) << error_text(created.error());
  EXPECT_EQ(created->event_message, "创建文件 src/new/a.txt");
  // "1\r\n2\n" counts as two lines, and the content is written byte for byte, CRLF included.
  EXPECT_EQ(created->result, "创建文件 src/new/a.txt（2 行）");
  EXPECT_EQ(slurp(root_ / "src" / "new" / "a.txt"), "1\r\n2\n");
  auto again = run("write_file", json{{"path", "src/new/a.txt"}, {"content", ""}});
  ASSERT_TRUE(again);
  // Overwriting an existing file uses a different verb, and empty content counts as 0 lines.
  EXPECT_EQ(again->result, "覆盖文件 src/new/a.txt（0 行）");
  EXPECT_EQ(slurp(root_ / "src" / "new" / "a.txt"), "");
}

TEST_F(FileToolsTest, ReadOnlyRoleIsRefusedBeforeArguments) {
  // An empty input is refused for the role alone, so the write permission is checked before any
  // argument.
  EXPECT_EQ(error_of("write_file", json::object(), false), "当前角色为只读，不能修改文件");
  EXPECT_EQ(error_of("edit_file", json::object(), false), "当前角色为只读，不能修改文件");
}

class ProtectedTest : public FileToolsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ProtectedTest, TopLevelIgnoredFoldersAreNotWritten) {
  const std::string path = std::string(GetParam()) + "/x.txt";
  EXPECT_EQ(error_of("write_file", json{{"path", path}, {"content", "x"}}),
            "该目录受保护，不能写入：" + path);
  EXPECT_EQ(error_of("edit_file", json{{"path", path}, {"old_text", "a"}, {"new_text", "b"}}),
            "该目录受保护，不能写入：" + path);
  // The refused write does not create the protected folder either.
  EXPECT_FALSE(fs::exists(root_ / GetParam()));
  // The same name deeper down is an ordinary folder.
  EXPECT_TRUE(run("write_file", json{{"path", "src/" + path}, {"content", "x"}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtectedTest,
                         ::testing::Values("node_modules", ".git", "dist", "__pycache__"));

// Writing to a folder's path fails with a two-entry chain: a message naming the path, then the
// cause.
TEST_F(FileToolsTest, WriteFailuresCarryThePath) {
  fs::create_directories(root_ / "dir");
  const auto out = run("write_file", json{{"path", "dir"}, {"content", "x"}});
  ASSERT_FALSE(out);
  ASSERT_EQ(out.error().chain().size(), 2u);
  EXPECT_EQ(out.error().message(), "写入失败：dir");
  write(root_ / "file", "");
  // A file where a folder is needed: the OS error alone.
  const auto nested = run("write_file", json{{"path", "file/a.txt"}, {"content", "x"}});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().chain().size(), 1u);
}

// ---- edit_file ----

TEST_F(FileToolsTest, EditReplacesTheOnlyOccurrence) {
  write(root_ / "a.txt", "alpha\nbeta\ngamma\n");
  // old_text includes its newline, so the replacement removes that line ending as well.
  auto out = run("edit_file", json{{"path", "a.txt"}, {"old_text", "beta\n"}, {"new_text", "B\n"}});
  ASSERT_TRUE(out) << error_text(out.error());
  EXPECT_EQ(out->event_message, "编辑文件 a.txt");
  EXPECT_EQ(out->result, "已编辑文件 a.txt");
  EXPECT_EQ(slurp(root_ / "a.txt"), "alpha\nB\ngamma\n");
}

TEST_F(FileToolsTest, EditAdaptsLfTextToCrlfFiles) {
  write(root_ / "a.txt", "one\r\ntwo\r\nthree\r\n");
  ASSERT_TRUE(
      run("edit_file", json{{"path", "a.txt"}, {"old_text", "one\ntwo"}, {"new_text", "1\n2"}}));
  EXPECT_EQ(slurp(root_ / "a.txt"), "1\r\n2\r\nthree\r\n");
  ASSERT_TRUE(run("edit_file",
                  json{{"path", "a.txt"}, {"old_text", "2\nthree"}, {"new_text", "x\r\ny\nz"}}));
  EXPECT_EQ(slurp(root_ / "a.txt"), "1\r\nx\r\ny\nz\r\n");
}

TEST_F(FileToolsTest, EditOnLfFileDoesNotInventCrlf) {
  write(root_ / "a.txt", "one\ntwo\n");
  // In an LF file, an old_text containing CRLF is not matched, and the error asks for the file to
  // be read again.
  EXPECT_EQ(
      error_of("edit_file", json{{"path", "a.txt"}, {"old_text", "one\r\ntwo"}, {"new_text", "x"}}),
      "在 a.txt 中未找到 old_text，请先读取文件确认当前内容");
  EXPECT_EQ(
      error_of("edit_file", json{{"path", "a.txt"}, {"old_text", "three"}, {"new_text", "x"}}),
      "在 a.txt 中未找到 old_text，请先读取文件确认当前内容");
}

TEST_F(FileToolsTest, EditOfRepeatedTextChangesNothing) {
  write(root_ / "a.txt", "x = 1;\nx = 1;\n");
  EXPECT_EQ(
      error_of("edit_file", json{{"path", "a.txt"}, {"old_text", "x = 1;"}, {"new_text", "y"}}),
      "old_text 在 a.txt 中出现了 2 次，请提供更多上下文使其唯一");
  // With two occurrences nothing is replaced, and the file is left unchanged.
  EXPECT_EQ(slurp(root_ / "a.txt"), "x = 1;\nx = 1;\n");
  // Occurrences are counted without overlap: in "aaaa", "aa" is found at positions 0 and 2.
  write(root_ / "b.txt", "aaaa");  // counted without overlaps: 2, not 3
  EXPECT_THAT(error_of("edit_file", json{{"path", "b.txt"}, {"old_text", "aa"}, {"new_text", ""}}),
              HasSubstr("出现了 2 次"));
}

TEST_F(FileToolsTest, EditRefusesEmptyOldTextAndNonTextFiles) {
  write(root_ / "a.txt", "x");
  // An empty old_text is refused before it is searched for.
  EXPECT_EQ(error_of("edit_file", json{{"path", "a.txt"}, {"old_text", ""}, {"new_text", "y"}}),
            "old_text 不能为空");
  write(root_ / "b.bin", std::string("x\0", 2));
  EXPECT_EQ(error_of("edit_file", json{{"path", "b.bin"}, {"old_text", "x"}, {"new_text", "y"}}),
            "二进制文件无法以文本读取：b.bin");
  // Editing a file that does not exist is an error; edit_file creates nothing.
  EXPECT_EQ(error_of("edit_file", json{{"path", "c.txt"}, {"old_text", "x"}, {"new_text", "y"}}),
            "文件不存在：c.txt");
}

}  // namespace
}  // namespace korvale
