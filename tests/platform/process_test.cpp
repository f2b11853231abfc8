/*
 * Tests ShellProcess, which starts a shell command in a given folder and then waits for it under a
 * timeout, output limits and a stop token. The tests check the ProcessResult it yields: how the
 * process ended, its exit code, and both streams held as BoundedText. The fixture's run joins
 * start and wait, turning either failure into a test failure and an empty result. Further tests
 * cover removal of the API tokens from the environment, descriptor and session isolation, killing
 * the process group on timeout, stop or drop, and Landlock write confinement. They also cover
 * head-and-tail capture and UTF-8 decoding that does not depend on how the input is split into
 * chunks.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "support/process_gone.h"
#include "support/temp_dir.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::process_gone;

class ProcessTest : public ::testing::Test {
 protected:
  // limits are the characters kept at the head and at the tail of each stream, as the BoundedText
  // test below shows; a failed start or wait yields a default result, so later checks fail instead
  // of crashing.
  ProcessResult run(const std::string& command, std::chrono::milliseconds timeout = 60s,
                    CaptureLimits limits = {1000, 1000}, std::stop_token stop = {}) {
    auto child = ShellProcess::start(command, dir_);
    EXPECT_TRUE(child.has_value()) << (child ? "" : error_text(child.error()));
    if (!child) return {};
    auto result = child->wait(timeout, limits, stop);
    EXPECT_TRUE(result.has_value()) << (result ? "" : error_text(result.error()));
    return result ? std::move(*result) : ProcessResult{};
  }

  testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

// Equal to the full stream only when nothing was dropped; otherwise the middle is missing.
std::string whole(const BoundedText& text) {
  return text.head() + text.tail();
}

TEST_F(ProcessTest, CapturesBothStreamsAndTheExitCode) {
  const auto r = run("printf 'out'; printf 'err' >&2; exit 3");
  EXPECT_EQ(r.end, ProcessEnd::Exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(whole(r.out), "out");
  EXPECT_EQ(whole(r.err), "err");
}

TEST_F(ProcessTest, RunsInTheWorkingFolderWithEmptyInput) {
  const auto r = run("pwd; cat; echo done");
  EXPECT_EQ(r.exit_code, 0);
  // cat must return at once for "done" to follow directly, which shows that standard input is
  // empty rather than left open.
  EXPECT_EQ(whole(r.out), fs::canonical(dir_).string() + "\ndone\n");
}

TEST_F(ProcessTest, RemovesTheApiTokensFromTheEnvironment) {
  ::setenv("ANTHROPIC_API_KEY", "secret-key", 1);
  ::setenv("ANTHROPIC_AUTH_TOKEN", "secret-token", 1);
  ::setenv("ANTHROPIC_API_KEY_OTHER", "kept", 1);
  // The variables are set in this process before start; only the exact names are removed, so the
  // longer ANTHROPIC_API_KEY_OTHER must still reach the child.
  const auto r = run("env");
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("ANTHROPIC_AUTH_TOKEN");
  ::unsetenv("ANTHROPIC_API_KEY_OTHER");
  const std::string env = whole(r.out);
  EXPECT_EQ(env.find("secret-key"), std::string::npos);
  EXPECT_EQ(env.find("secret-token"), std::string::npos);
  EXPECT_NE(env.find("ANTHROPIC_API_KEY_OTHER=kept"), std::string::npos);
}

// start reports the system's reason as its own error instead of returning a child.
TEST_F(ProcessTest, MissingWorkingFolderIsAStartErrorNotExitCode127) {
  auto child = ShellProcess::start("true", dir_ / "missing");
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(error_text(child.error()), "No such file or directory");
}

TEST_F(ProcessTest, FileAsWorkingFolderIsAStartError) {
  std::ofstream(dir_ / "file") << "x";
  auto child = ShellProcess::start("true", dir_ / "file");
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(error_text(child.error()), "Not a directory");
}

TEST_F(ProcessTest, ANulByteInTheCommandOrFolderIsAStartError) {
  using namespace std::string_literals;
  // The shell would see only "touch made": not the command that was checked.
  auto command = ShellProcess::start("touch made\0; rm -rf x"s, dir_);
  ASSERT_FALSE(command.has_value());
  EXPECT_EQ(error_text(command.error()), "Invalid argument");
  // The "s" literal keeps the NUL inside the path; a plain C string would end at it.
  auto folder = ShellProcess::start("touch made", fs::path(dir_.native() + "\0/elsewhere"s));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(error_text(folder.error()), "Invalid argument");
  // Neither truncated form may have run.
  EXPECT_FALSE(fs::exists(dir_ / "made"));
}

TEST_F(ProcessTest, InheritsNoDescriptorBeyondTheStandardThreeNorATerminal) {
  // A descriptor of this process that is not close-on-exec, as libcurl's are.
  int pair[2];
  // Created without close-on-exec, so the child inherits it unless the start code closes it.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The shell leads its own session, whose terminal number is 0: none. (No
  // pipe in the listing: the shell would hold its ends while ls looks.)
  const auto r =
      run("ls /proc/$$/fd; read -r _ _ _ _ _ sid tty _ </proc/$$/stat; "
          "[ \"$sid\" = $$ ] && echo \"session, terminal $tty\"");
  ::close(pair[0]);
  ::close(pair[1]);
  // Only descriptors 0, 1 and 2 may be listed, and the shell's session id must equal its own pid,
  // with a terminal field of 0.
  EXPECT_EQ(whole(r.out), "0\n1\n2\nsession, terminal 0\n");
}

TEST_F(ProcessTest, DeathBySignalHasNoExitCode) {
  // The shell kills itself, so the end is still Exited, but with no exit code; a signal death thus
  // differs from any exit status.
  const auto r = run("kill -9 $$");
  EXPECT_EQ(r.end, ProcessEnd::Exited);
  EXPECT_FALSE(r.exit_code.has_value());
}

TEST_F(ProcessTest, ShellExitEndsWhatItLeftInTheBackground) {
  // sleep's output is redirected so that it does not hold the capture pipes; the shell prints its
  // pid and exits, and that process must then be gone.
  const auto r = run("sleep 120 1>/dev/null 2>&1 & echo $!");
  EXPECT_EQ(r.exit_code, 0);
  const std::string out = whole(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(process_gone(std::stoi(out)));
}

TEST_F(ProcessTest, AProcessThatLeftTheGroupStaysAndItsOutputIsAwaited) {
  // setsid takes it out of the group (the shell waits until it has), so the
  // shell's exit does not end it; it keeps the pipe open a little longer.
  const auto r = run(
      "mkfifo left; setsid sh -c 'echo >left; sleep 0.3; echo late' & read x <left; echo early");
  // The fifo makes the shell wait until the setsid child runs; "late" is written after the shell
  // has exited and is still captured.
  EXPECT_EQ(whole(r.out), "early\nlate\n");
}

// Ends, by the id it wrote to `pid_file`, a process that left the command's
// group, when the test is done with it.
class DetachedChild {
 public:
  explicit DetachedChild(fs::path pid_file) : pid_file_(std::move(pid_file)) {}
  DetachedChild(const DetachedChild&) = delete;
  DetachedChild& operator=(const DetachedChild&) = delete;
  ~DetachedChild() {
    // Only a positive id is signalled; a missing file leaves 0, and kill(0, ...) would hit this
    // test's own process group.
    if (const pid_t id = pid(); id > 0) ::kill(id, SIGKILL);
  }
  pid_t pid() const {
    pid_t id = 0;
    // If the file is missing or unreadable, id stays 0.
    std::ifstream(pid_file_) >> id;
    return id;
  }

 private:
  fs::path pid_file_;
};

TEST_F(ProcessTest, AServerThatLeftTheGroupHoldingTheOutputDoesNotHoldTheWait) {
  // A server started in the background with setsid keeps the output pipes
  // open for as long as it runs; the wait ends with the shell all the same.
  const DetachedChild server(dir_ / "server.pid");
  const auto r =
      run("mkfifo ready; setsid sh -c 'echo $$ >server.pid; echo >ready; exec sleep 1000' & "
          "read x <ready; echo started",
          30s);
  EXPECT_EQ(r.end, ProcessEnd::Exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(whole(r.out), "started\n");
  const pid_t pid = server.pid();
  ASSERT_GT(pid, 0);
  // Signal 0 only checks that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the server should still run";
}

TEST_F(ProcessTest, TimeOutKillsTheWholeGroup) {
  const auto started = std::chrono::steady_clock::now();
  // The second sleep keeps the shell alive past 300 ms; the background pid is printed first, so
  // the test can check that the whole group was killed, not just the shell.
  const auto r = run("sleep 100 & echo $!; sleep 100", 300ms);
  EXPECT_EQ(r.end, ProcessEnd::TimedOut);
  EXPECT_FALSE(r.exit_code.has_value());
  // A generous bound that still fails if the kill did not happen and the sleep ran on.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const std::string out = whole(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(process_gone(std::stoi(out)));
}

TEST_F(ProcessTest, StopRequestFromAnotherThreadKillsTheGroupPromptly) {
  std::stop_source source;
  auto child = ShellProcess::start("sleep 100 & echo $!; sleep 100", dir_);
  ASSERT_TRUE(child.has_value());
  const auto started = std::chrono::steady_clock::now();
  // jthread joins when the test ends, so source outlives the thread's use of it.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  auto r = child->wait(100s, {100, 100}, source.get_token());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->end, ProcessEnd::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const std::string out = whole(r->out);
  // Output can be empty if the stop came before the echo was read; the pid is checked only when it
  // was captured.
  if (!out.empty()) {
    EXPECT_TRUE(process_gone(std::stoi(out)));
  }
}

TEST_F(ProcessTest, StopRequestedBeforeTheWaitCancelsAtOnce) {
  std::stop_source source;
  source.request_stop();
  // With the stop already requested, the wait must not run the 100 s timeout.
  const auto r = run("sleep 100", 100s, {10, 10}, source.get_token());
  EXPECT_EQ(r.end, ProcessEnd::Cancelled);
}

TEST_F(ProcessTest, DroppingAStartedChildKillsIt) {
  pid_t pid;
  {
    auto child = ShellProcess::start("sleep 100", dir_);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  // Reaped by the owner, so the id no longer names our child.
  EXPECT_NE(::waitpid(pid, nullptr, WNOHANG), pid);
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(ProcessTest, HugeOutputKeepsOnlyHeadAndTail) {
  // 20 million characters: kept as 100 + 50 of them and a count.
  const auto r = run("head -c 20000000 /dev/zero | tr '\\0' a; printf 'END'", 120s, {100, 50});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.total(), 20000003u);
  EXPECT_EQ(r.out.dropped(), 20000003u - 150u);
  EXPECT_EQ(r.out.head(), std::string(100, 'a'));
  EXPECT_EQ(r.out.tail(), std::string(47, 'a') + "END");
}

TEST_F(ProcessTest, OutputIsDecodedAsUtf8WithReplacement) {
  const auto r = run("printf 'h\\303\\251 \\377 \\344\\270 \\344\\270\\255'");
  EXPECT_EQ(whole(r.out), utf8_lossy("h\xc3\xa9 \xff \xe4\xb8 \xe4\xb8\xad"));
  // total counts 8 decoded characters, not the 12 bytes, so the cut-off pair counts as one
  // replacement.
  EXPECT_EQ(r.out.total(), 8u);
}

TEST_F(ProcessTest, WhiteSpaceOnlyStreamIsFlagged) {
  // The error stream gets a space, a newline and a tab only.
  const auto r = run("printf ' \\n\\t' >&2; printf 'x'");
  EXPECT_FALSE(r.err.has_non_white_space());
  EXPECT_TRUE(r.out.has_non_white_space());
}

struct ConfinedCase {
  const char* command;
  bool allowed;
};

class ConfinedProcessTest : public ProcessTest, public ::testing::WithParamInterface<ConfinedCase> {
 protected:
  void SetUp() override {
    // Skipped, not failed, where the kernel lacks Landlock; each case then gets in/ and out/, each
    // holding existing.txt.
    if (landlock_abi() == 0) GTEST_SKIP() << "the kernel offers no Landlock";
    fs::create_directories(dir_ / "in");
    fs::create_directories(dir_ / "out");
    std::ofstream(dir_ / "in" / "existing.txt") << "mine";
    std::ofstream(dir_ / "out" / "existing.txt") << "keep";
  }
  std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string content(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

TEST_P(ConfinedProcessTest, WritesOnlyBelowTheAllowedFolders) {
  const ConfinedCase& c = GetParam();
  // Only dir_/in is writable for the child.
  auto confinement = WriteConfinement::create({dir_ / "in"});
  ASSERT_TRUE(confinement.has_value()) << error_text(confinement.error());
  auto child = ShellProcess::start(c.command, dir_, {.env = {}, .confinement = &*confinement});
  ASSERT_TRUE(child.has_value()) << error_text(child.error());
  auto r = child->wait(60s, {1000, 1000}, {});
  ASSERT_TRUE(r.has_value());
  const std::string err = whole(r->err);
  if (c.allowed) {
    EXPECT_EQ(r->exit_code, 0) << err;
  } else {
    EXPECT_NE(r->exit_code, 0);
    EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
  }
  // Whatever the command tried, nothing outside changed.
  EXPECT_EQ(listing(dir_ / "out"), std::vector<std::string>{"existing.txt"});
  EXPECT_EQ(content(dir_ / "out" / "existing.txt"), "keep");
  // The top-level listing catches stray files such as made.txt.
  EXPECT_EQ(listing(dir_), (std::vector<std::string>{"in", "out"}));
}

// The allowed cases create, rename, link, remove and truncate under in/ and write to /dev/null.
// The refused cases try every kind of change to out/ or to dir_ itself. The nested sh case shows
// the rule also binds processes the command starts.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfinedProcessTest,
    ::testing::Values(
        ConfinedCase{"echo a > in/new.txt && mkdir in/d && mv in/new.txt in/d/ && "
                     "ln -s x in/l && mkfifo in/p && rm -r in/d in/l in/p && : > in/existing.txt",
                     true},
        ConfinedCase{"cat out/existing.txt && echo x > /dev/null && echo y 2>/dev/null", true},
        ConfinedCase{"cd in && echo x > \"$(mktemp -p .)\"", true},
        ConfinedCase{"echo a > out/new.txt", false},
        ConfinedCase{"echo a >> out/existing.txt", false}, ConfinedCase{"echo a > made.txt", false},
        ConfinedCase{"rm out/existing.txt", false}, ConfinedCase{"mv out/existing.txt in/", false},
        ConfinedCase{"mv in out/in", false}, ConfinedCase{"cp in/existing.txt out/", false},
        ConfinedCase{"mkdir out/d", false}, ConfinedCase{"ln -s x out/l", false},
        ConfinedCase{"mkfifo out/p", false}, ConfinedCase{"truncate -s 0 out/existing.txt", false},
        ConfinedCase{"perl -e 'truncate(\"out/existing.txt\", 0) or die \"$!\\n\"'", false},
        ConfinedCase{"sh -c 'echo a > out/new.txt'", false}));

TEST(BoundedTextTest, KeepsWholeTextWhenItFits) {
  // Keeps 3 characters at the head and 2 at the tail, counted as characters, so 中 is one.
  BoundedText text(3, 2);
  for (char32_t c : std::u32string_view(U"ab中de")) text.push(c);
  EXPECT_EQ(text.head() + text.tail(), "ab中de");
  EXPECT_EQ(text.dropped(), 0u);
  // "ab中de" fitted exactly; pushing f pushes d out, leaving head "ab中", tail "ef" and one
  // character dropped.
  text.push(U'f');
  EXPECT_EQ(text.head(), "ab中");
  EXPECT_EQ(text.tail(), "ef");
  EXPECT_EQ(text.dropped(), 1u);
  EXPECT_EQ(text.total(), 6u);
}

TEST(Utf8StreamDecoderTest, AnySplitDecodesLikeTheWholeText) {
  // A fixed seed makes every failure repeatable.
  std::mt19937 rng(7);
  const std::string alphabet =
      "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x80\xbf\xc0\xed\xa0\xf4\x90\xff";
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    // Lengths 0 to 23, so the empty input is covered too.
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) bytes += alphabet[rng() % alphabet.size()];
    const std::string expected = utf8_lossy(bytes);
    // Each cut, including both ends, splits the bytes into two feeds that must decode like the
    // whole.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      Utf8StreamDecoder decoder;
      std::string got;
      auto emit = [&](char32_t c) { append_utf8(got, c); };
      decoder.feed(std::string_view(bytes).substr(0, cut), emit);
      decoder.feed(std::string_view(bytes).substr(cut), emit);
      // finish flushes any incomplete sequence still pending at the end.
      decoder.finish(emit);
      ASSERT_EQ(got, expected) << "cut " << cut;
    }
  }
}

}  // namespace
}  // namespace korvale
