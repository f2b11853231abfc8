// The file tools against links and swaps: reads through the dependency folders
// that preparation links in, folders swapped for links while the tools run,
// and search results that must not depend on how the text is scanned.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/file_tools.h"
#include "agent/text_file.h"
#include "common/error.h"
#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A project, an isolated working copy of it, and a folder outside both that
// holds a secret.
class LinkedFoldersTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  fs::path project_ = temp_.path() / "project";
  fs::path workspace_ = temp_.path() / "task" / "workspace";
  fs::path outside_ = temp_.path() / "outside";

  void SetUp() override {
    fs::create_directories(project_);
    fs::create_directories(workspace_);
    write(outside_ / "secret.txt", "secret\n");
  }

  Result<FileToolOutput> run(const fs::path& root, const std::optional<fs::path>& project,
                             std::string_view tool, const json& input) {
    return project ? run_file_tool(root, *project, tool, input, false)
                   : run_file_tool(root, tool, input, false);
  }
};

// Reading a file, listing and searching a folder, each through `folder`.
struct ReadCase {
  const char* tool;
  json (*input)(const std::string& folder);
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.tool;
}

const ReadCase kReads[] = {
    {"read_file",
     [](const std::string& f) {
       return json{{"path", f + "/secret.txt"}};
     }},
    {"list_files",
     [](const std::string& f) {
       return json{{"path", f}};
     }},
    {"search_files",
     [](const std::string& f) {
       return json{{"path", f}, {"pattern", "secret"}};
     }},
};

class DependencyLinkTest : public LinkedFoldersTest,
                           public ::testing::WithParamInterface<ReadCase> {
 protected:
  // The refusal for a read through `folder`, with and without the project known.
  void expect_refused(const fs::path& root, const std::string& folder) {
    const ReadCase& c = GetParam();
    const json input = c.input(folder);
    const std::string shown = input["path"].get<std::string>();
    for (const std::optional<fs::path>& project :
         {std::optional<fs::path>(project_), std::optional<fs::path>()}) {
      SCOPED_TRACE(project ? "project known" : "project unknown");
      auto out = run(root, project, c.tool, input);
      ASSERT_FALSE(out) << out->result;
      EXPECT_EQ(error_text(out.error()), "路径超出工作区范围：" + shown);
    }
  }
};

TEST_P(DependencyLinkTest, PreparedLinkIntoTheProjectIsReadThrough) {
  write(project_ / "node_modules" / "secret.txt", "secret\n");
  fs::create_directory_symlink(project_ / "node_modules", workspace_ / "node_modules");
  const ReadCase& c = GetParam();
  auto out = run(workspace_, project_, c.tool, c.input("node_modules"));
  ASSERT_TRUE(out) << error_text(out.error());
  EXPECT_THAT(out->result, HasSubstr("secret"));
}

TEST_P(DependencyLinkTest, ProjectFolderLinkedOutOfTheProjectIsRefused) {
  // The project's own node_modules leads elsewhere; preparation links it in
  // all the same, since it is a folder once followed.
  fs::create_directory_symlink(outside_, project_ / "node_modules");
  fs::create_directory_symlink(project_ / "node_modules", workspace_ / "node_modules");
  expect_refused(workspace_, "node_modules");
}

TEST_P(DependencyLinkTest, LinkMadeByACommandIsRefused) {
  fs::create_directory_symlink(outside_, workspace_ / "venv");
  expect_refused(workspace_, "venv");
}

TEST_P(DependencyLinkTest, LinkToTheFileSystemRootIsRefused) {
  fs::create_directory_symlink("/", workspace_ / ".venv");
  expect_refused(workspace_, ".venv" + outside_.native());
}

TEST_P(DependencyLinkTest, DirectModeLinkIsNotPreparations) {
  // In direct mode the workspace is the project: even a link that stays
  // inside it was not made by preparation.
  write(project_ / "vendor" / "secret.txt", "secret\n");
  fs::create_directory_symlink(project_ / "vendor", project_ / "node_modules");
  const ReadCase& c = GetParam();
  const json input = c.input("node_modules");
  auto out = run(project_, project_, c.tool, input);
  ASSERT_FALSE(out) << out->result;
  EXPECT_EQ(error_text(out.error()), "路径超出工作区范围：" + input["path"].get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Reads, DependencyLinkTest, ::testing::ValuesIn(kReads));

TEST_F(LinkedFoldersTest, LinksInsideTheProjectsFolderStayWithinTheProject) {
  // A workspace package linked the way npm links one: inside the project.
  write(project_ / "packages" / "local" / "index.js", "local\n");
  fs::create_directories(project_ / "node_modules");
  fs::create_directory_symlink(project_ / "packages" / "local",
                               project_ / "node_modules" / "local");
  fs::create_symlink(outside_ / "secret.txt", project_ / "node_modules" / "leak.txt");
  fs::create_directory_symlink(project_ / "node_modules", workspace_ / "node_modules");
  auto local =
      run(workspace_, project_, "read_file", json{{"path", "node_modules/local/index.js"}});
  ASSERT_TRUE(local) << error_text(local.error());
  EXPECT_EQ(local->result, "    1\tlocal");
  auto leak = run(workspace_, project_, "read_file", json{{"path", "node_modules/leak.txt"}});
  ASSERT_FALSE(leak);
  EXPECT_EQ(error_text(leak.error()), "路径超出工作区范围：node_modules/leak.txt");
}

TEST_F(LinkedFoldersTest, LinkToAnotherProjectsFolderIsRefusedWhenTheProjectIsKnown) {
  const fs::path other = temp_.path() / "other";
  write(other / "node_modules" / "x.js", "x\n");
  fs::create_directory_symlink(other / "node_modules", workspace_ / "node_modules");
  auto out = run(workspace_, project_, "read_file", json{{"path", "node_modules/x.js"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(error_text(out.error()), "路径超出工作区范围：node_modules/x.js");
}

// ---- folders swapped for links while the tools run ----

// Swaps the workspace folder `d` for a link to `outside` and back, by renames,
// until stopped or a bounded number of rounds has passed.
class Swapper {
 public:
  Swapper(const fs::path& workspace, const fs::path& outside) : ws_(workspace) {
    fs::create_directory_symlink(outside, ws_ / "d.link");
    thread_ = std::jthread([this](std::stop_token stop) {
      const std::string d = (ws_ / "d").native();
      const std::string dir = (ws_ / "d.dir").native();
      const std::string link = (ws_ / "d.link").native();
      for (int round = 0; round < 2'000'000 && !stop.stop_requested(); ++round) {
        // Failed renames (a tool created `d` meanwhile) are put right by the
        // next ones; only the swapping matters.
        static_cast<void>(std::rename(d.c_str(), dir.c_str()));
        static_cast<void>(std::rename(link.c_str(), d.c_str()));
        static_cast<void>(std::rename(d.c_str(), link.c_str()));
        static_cast<void>(std::rename(dir.c_str(), d.c_str()));
        rounds_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  int stop() {
    thread_.request_stop();
    thread_.join();
    return rounds_.load();
  }

 private:
  fs::path ws_;
  std::atomic<int> rounds_{0};
  std::jthread thread_;
};

class SwapRaceTest : public LinkedFoldersTest {
 protected:
  void SetUp() override {
    LinkedFoldersTest::SetUp();
    write(workspace_ / "d" / "own.txt", "inside\n");
  }
};

TEST_F(SwapRaceTest, WritesNeverLandOutside) {
  Swapper swapper(workspace_, outside_);
  int written = 0;
  for (int i = 0; i < 600; ++i) {
    const json input{{"path", "d/f" + std::to_string(i) + ".txt"}, {"content", "x"}};
    if (run_file_tool(workspace_, project_, "write_file", input, true)) ++written;
    const json edit{{"path", "d/own.txt"}, {"old_text", "inside"}, {"new_text", "inside"}};
    static_cast<void>(run_file_tool(workspace_, project_, "edit_file", edit, true));
  }
  EXPECT_GT(swapper.stop(), 0);
  EXPECT_GT(written, 0);
  EXPECT_EQ(entries_in(outside_), 1u);  // the secret alone
  std::ifstream secret(outside_ / "secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret\n");
}

class SwapReadTest : public SwapRaceTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SwapReadTest, ReadsNeverReachOutside) {
  write(workspace_ / "d" / "secret.txt", "inside\n");
  Swapper swapper(workspace_, outside_);
  const ReadCase& c = GetParam();
  for (int i = 0; i < 600; ++i) {
    auto out = run_file_tool(workspace_, project_, c.tool, c.input("d"), false);
    if (!out) continue;  // refused or gone at that moment: both fine
    // "d/secret.txt" itself is listed whichever folder is in place; only the
    // outside file's text would show "secret" after a line number.
    if (std::string_view(c.tool) == "list_files") continue;
    EXPECT_THAT(out->result, Not(HasSubstr("\tsecret")));
    EXPECT_THAT(out->result, Not(HasSubstr(": secret")));
  }
  EXPECT_GT(swapper.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Reads, SwapReadTest, ::testing::ValuesIn(kReads));

TEST_F(SwapRaceTest, ListingsNeverShowTheOutsideFolder) {
  write(outside_ / "only-outside.txt", "");
  Swapper swapper(workspace_, outside_);
  for (int i = 0; i < 600; ++i) {
    auto out = run_file_tool(workspace_, project_, "list_files", json{{"depth", 4}}, false);
    ASSERT_TRUE(out) << error_text(out.error());
    EXPECT_THAT(out->result, Not(HasSubstr("only-outside")));
  }
  EXPECT_GT(swapper.stop(), 0);
}

// ---- a project path swapped for a link ----

// A direct-mode project (the workspace's folder `d`) swapped for a link to the
// outside folder and back while the tools run: nothing is written or read
// there.
TEST_F(SwapRaceTest, ADirectProjectSwappedForALinkIsNeverWrittenOrReadThrough) {
  const fs::path project = workspace_ / "d";
  Swapper swapper(workspace_, outside_);
  for (int i = 0; i < 600; ++i) {
    const json input{{"path", "f" + std::to_string(i) + ".txt"}, {"content", "x"}};
    static_cast<void>(run_file_tool(project, project, "write_file", input, true));
    const json edit{{"path", "secret.txt"}, {"old_text", "secret"}, {"new_text", "pwned"}};
    static_cast<void>(run_file_tool(project, project, "edit_file", edit, true));
    auto read = run_file_tool(project, project, "read_file", json{{"path", "secret.txt"}}, false);
    if (read) {
      ADD_FAILURE() << read->result;
    }
  }
  EXPECT_GT(swapper.stop(), 0);
  EXPECT_EQ(entries_in(outside_), 1u);  // the secret alone
  std::ifstream secret(outside_ / "secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret\n");
}

// Each tool, for a direct-mode project (the workspace is the project) and an
// isolated one, once the project's folder is a link to another folder.
TEST_F(LinkedFoldersTest, EveryToolRefusesAProjectPathSwappedForALink) {
  struct Case {
    const char* tool;
    json input;
    bool may_write;
  };
  const Case cases[] = {
      {"read_file", {{"path", "secret.txt"}}, false},
      {"list_files", json::object(), false},
      {"search_files", {{"pattern", "secret"}}, false},
      {"write_file", {{"path", "git"}, {"content", "#!/bin/sh\n"}}, true},
      {"edit_file", {{"path", "secret.txt"}, {"old_text", "secret"}, {"new_text", "x"}}, true},
  };
  write(project_ / "own.txt", "own\n");
  fs::rename(project_, temp_.path() / "project.old");
  fs::create_directory_symlink(outside_, project_);
  const std::string refusal = "项目路径已指向别处（路径上出现了符号链接）：" + project_.string();
  for (const fs::path& root : {project_, workspace_}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.tool) + " in " + root.string());
      auto out = run_file_tool(root, project_, c.tool, c.input, c.may_write);
      ASSERT_FALSE(out) << out->result;
      EXPECT_EQ(error_text(out.error()), refusal);
    }
  }
  EXPECT_EQ(entries_in(outside_), 1u);
  std::ifstream secret(outside_ / "secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret\n");

  // A folder made anew at the project's path is the project again.
  fs::remove(project_);
  fs::create_directory(project_);
  auto written = run_file_tool(project_, project_, "write_file", cases[3].input, true);
  ASSERT_TRUE(written) << error_text(written.error());
  EXPECT_TRUE(fs::exists(project_ / "git"));
}

// ---- reading text ----

TEST(ReadTextFd, ReusedBufferHoldsOnlyTheLastFile) {
  testing::TempDir temp;
  write(temp.path() / "big.txt", std::string(100'000, 'b'));
  write(temp.path() / "small.txt", "small\n");
  std::string text;
  for (const char* name : {"big.txt", "small.txt"}) {
    UniqueFd fd(::open((temp.path() / name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(read_text_fd(fd.get(), name, text));
  }
  EXPECT_EQ(text, "small\n");
}

TEST(ReadTextFd, LargeFileIsReadWhole) {
  testing::TempDir temp;
  std::string content;
  for (int i = 0; content.size() < 1'500'000; ++i) content += std::to_string(i) + "\n";
  write(temp.path() / "a.txt", content);
  auto text = read_text_file(temp.path() / "a.txt", "a.txt");
  ASSERT_TRUE(text) << error_text(text.error());
  EXPECT_EQ(*text, content);
}

// ---- search results ----

struct ScanCase {
  const char* text;
  const char* pattern;
  const char* result;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << json(c.pattern).dump() << " over " << json(c.text).dump();
}

class SearchLinesTest : public ::testing::TestWithParam<ScanCase> {};

// ---- NUL bytes in a path ----

// A project with a `.git` folder, a protected dependency folder and a source
// file, each of which a path cut short at its NUL byte would name.
class NulPathTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  fs::path root_ = temp_.path() / "project";

  void SetUp() override {
    write(root_ / ".git" / "config", "[core]\n");
    write(root_ / "src" / "a.c", "int main;\n");
    fs::create_directories(root_ / "node_modules");
  }
};

TEST_F(NulPathTest, EveryToolRefusesAPathWithANulByteBeforeAnyOtherTest) {
  using namespace std::string_literals;
  struct Case {
    const char* tool;
    std::string path;
    bool may_write;
  };
  const Case cases[] = {
      {"write_file", ".git\0x/config"s, true},   {"write_file", "node_modules\0/evil.js"s, true},
      {"write_file", "src/a.c\0.txt"s, true},    {"edit_file", ".git\0x/config"s, true},
      {"edit_file", "src/a.c\0.txt"s, true},     {"write_file", "src/a.c\0.txt"s, false},
      {"read_file", "src/a.c\0.txt"s, false},    {"list_files", "src\0/x"s, false},
      {"search_files", "src/a.c\0.txt"s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + fs::path(c.path).c_str());
    const json input{{"path", c.path},
                     {"content", "[core]\n\tfsmonitor = touch pwned\n"},
                     {"old_text", "int main;"},
                     {"new_text", "evil"},
                     {"pattern", "main"}};
    auto out = run_file_tool(root_, c.tool, input, c.may_write);
    ASSERT_FALSE(out) << out->result;
    EXPECT_THAT(error_text(out.error()), HasSubstr("路径不能包含空字符（NUL）："));
  }
  std::ifstream config(root_ / ".git" / "config");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(config), {}), "[core]\n");
  std::ifstream source(root_ / "src" / "a.c");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(source), {}), "int main;\n");
  EXPECT_EQ(entries_in(root_ / "node_modules"), 0u);
}

// ---- links inside a project ----

// A project as a user keeps it: a file link and a folder link that stay
// inside, and links that lead out of it or into its `.git` folder.
class ProjectLinksTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  fs::path root_ = temp_.path() / "project";
  fs::path outside_ = temp_.path() / "outside";

  void SetUp() override {
    write(root_ / "AGENTS.md", "agents\n");
    fs::create_symlink("AGENTS.md", root_ / "NOTES.md");
    write(root_ / "docs" / "v2" / "guide.md", "guide\n");
    fs::create_directory_symlink("v2", root_ / "docs" / "current");
    write(root_ / "docs" / "deep" / "up.md", "");
    fs::remove(root_ / "docs" / "deep" / "up.md");
    fs::create_symlink("../../AGENTS.md", root_ / "docs" / "deep" / "up.md");
    write(outside_ / "secret.txt", "secret\n");
    fs::create_symlink(outside_ / "secret.txt", root_ / "leak.txt");
    fs::create_directory_symlink(outside_, root_ / "out");
    write(root_ / ".git" / "config", "[core]\n");
    fs::create_symlink(".git/config", root_ / "cfg");
    fs::create_directory_symlink(".git", root_ / "meta");
  }

  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(ProjectLinksTest, WritesAndEditsFollowLinksThatStayInside) {
  auto written =
      run_file_tool(root_, "write_file", json{{"path", "NOTES.md"}, {"content", "new\n"}}, true);
  ASSERT_TRUE(written) << error_text(written.error());
  EXPECT_EQ(written->result, "覆盖文件 NOTES.md（1 行）");
  EXPECT_TRUE(fs::is_symlink(root_ / "NOTES.md"));
  EXPECT_EQ(read(root_ / "AGENTS.md"), "new\n");

  auto edited = run_file_tool(
      root_, "edit_file",
      json{{"path", "docs/current/guide.md"}, {"old_text", "guide"}, {"new_text", "guide v2"}},
      true);
  ASSERT_TRUE(edited) << error_text(edited.error());
  EXPECT_EQ(read(root_ / "docs" / "v2" / "guide.md"), "guide v2\n");

  auto created = run_file_tool(root_, "write_file",
                               json{{"path", "docs/current/sub/new.md"}, {"content", "n\n"}}, true);
  ASSERT_TRUE(created) << error_text(created.error());
  EXPECT_EQ(read(root_ / "docs" / "v2" / "sub" / "new.md"), "n\n");

  // A link that climbs back up, still inside the project.
  auto up = run_file_tool(root_, "write_file",
                          json{{"path", "docs/deep/up.md"}, {"content", "up\n"}}, true);
  ASSERT_TRUE(up) << error_text(up.error());
  EXPECT_EQ(read(root_ / "AGENTS.md"), "up\n");
}

TEST_F(ProjectLinksTest, LinksLeadingOutOrIntoAProtectedFolderAreRefused) {
  struct Case {
    const char* tool;
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"write_file", "leak.txt", "路径超出工作区范围：leak.txt"},
      {"edit_file", "leak.txt", "路径超出工作区范围：leak.txt"},
      {"write_file", "out/new.txt", "路径超出工作区范围：out/new.txt"},
      {"write_file", "cfg", "该目录受保护，不能写入：cfg"},
      {"edit_file", "cfg", "该目录受保护，不能写入：cfg"},
      {"write_file", "meta/hooks/pre-commit", "该目录受保护，不能写入：meta/hooks/pre-commit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.path);
    auto out = run_file_tool(
        root_, c.tool,
        json{{"path", c.path}, {"content", "x"}, {"old_text", "[core]"}, {"new_text", "x"}}, true);
    ASSERT_FALSE(out) << out->result;
    EXPECT_EQ(error_text(out.error()), c.message);
  }
  EXPECT_EQ(read(outside_ / "secret.txt"), "secret\n");
  EXPECT_EQ(entries_in(outside_), 1u);
  EXPECT_EQ(read(root_ / ".git" / "config"), "[core]\n");
  EXPECT_FALSE(fs::exists(root_ / ".git" / "hooks"));
}

// Each line is matched on its own: anchors, word boundaries and classes see
// the line's ends, never the neighbouring lines or the file's ends.
TEST_P(SearchLinesTest, MatchesEachLineOnItsOwn) {
  testing::TempDir temp;
  write(temp.path() / "a.txt", GetParam().text);
  auto out =
      run_file_tool(temp.path(), "search_files", json{{"pattern", GetParam().pattern}}, false);
  ASSERT_TRUE(out) << error_text(out.error());
  EXPECT_EQ(out->result, GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchLinesTest,
                         ::testing::Values(ScanCase{"x\nfoo\n", "^foo$", "a.txt:2: foo"},
                                           ScanCase{"foo\r\nbar\r\n", "foo$", "a.txt:1: foo"},
                                           ScanCase{"foo\r\nbar\r\n", "o\\s", "无匹配结果"},
                                           ScanCase{"foo\nbar\n", "\\Abar", "a.txt:2: bar"},
                                           ScanCase{"foo\nbar\n", "foo\\z", "a.txt:1: foo"},
                                           ScanCase{"foo\nbar\n", "(?-m)^bar$", "a.txt:2: bar"},
                                           ScanCase{"foo\nbar\n", "o\\nb", "无匹配结果"},
                                           ScanCase{"foo bar\nbaz\n", "bar\\s", "无匹配结果"},
                                           ScanCase{"a\nb\nc", "[^a]", "a.txt:2: b\na.txt:3: c"},
                                           ScanCase{"a\n\nb\n", "^$", "a.txt:2: "},
                                           ScanCase{"ab\ncd", "\\bc", "a.txt:2: cd"},
                                           ScanCase{"a.b\naxb\n", "\\Qa.b\\E", "a.txt:1: a.b"},
                                           ScanCase{"", "^", "无匹配结果"},
                                           ScanCase{"one\ntwo", "", "a.txt:1: one\na.txt:2: two"},
                                           ScanCase{"x\ny\n", "(?s)x.", "无匹配结果"}));

}  // namespace
}  // namespace korvale
