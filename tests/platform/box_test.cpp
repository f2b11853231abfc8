#include "platform/box.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/landlock.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SessionVariable, NamesTheWaysToTheUsersSessionExactly) {
  for (const char* entry :
       {"DISPLAY=:0", "XAUTHORITY=/x", "WAYLAND_DISPLAY=wayland-0",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus", "DBUS_SYSTEM_BUS_ADDRESS=x",
        "SSH_AUTH_SOCK=/s", "GPG_AGENT_INFO=x", "XDG_RUNTIME_DIR=/run/user/0", "DISPLAY="}) {
    EXPECT_TRUE(is_session_variable(entry)) << entry;
  }
  for (const char* entry :
       {"DISPLAYS=1", "HOME=/root", "PATH=/bin", "XDG_CACHE_HOME=/c", "TERM=x"}) {
    EXPECT_FALSE(is_session_variable(entry)) << entry;
  }
}

// True when a child of this process may make a user namespace of its own.
bool user_namespaces_allowed() {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The box tests skip where no box can be made; where the kernel and the
// installed tools allow one, that must not hide a box that fails to start
// (such as one that cannot see its own helper).
TEST(Box, CanBeMadeWhereTheKernelAndToolsAllowIt) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
  if (landlock_abi() == 0) GTEST_SKIP() << "the kernel offers no Landlock";
  if (!user_namespaces_allowed()) GTEST_SKIP() << "user namespaces are refused here";
  ASSERT_TRUE(box_helper_path().has_value());
  EXPECT_TRUE(box_available());
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A box with one writable folder, a read-only path within it and a layered
// folder: what the command may change, what it may not, what it changes for
// itself only.
TEST(Box, WritesOnlyWhereThePlanSays) {
  if (!box_available()) GTEST_SKIP() << "no box can be made here";
  testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  const fs::path work = root / "work";
  fs::create_directories(work / "kept");
  fs::create_directories(work / "deps");
  std::ofstream(work / "kept" / "file") << "kept\n";
  std::ofstream(work / "deps" / "file") << "deps\n";
  const BoxPlan plan{.writable = {work}, .read_only = {work / "kept"}, .layered = {work / "deps"}};
  ShellLaunch launch;
  launch.box = &plan;
  ::setenv("DISPLAY", ":42", 1);
  auto child = ShellProcess::start(
      "echo new >new; echo x >kept/file; echo changed >deps/file; cat deps/file; "
      "echo \"display=$DISPLAY\"",
      work, launch);
  ::unsetenv("DISPLAY");
  ASSERT_TRUE(child.has_value()) << error_text(child.error());
  auto result = child->wait(60s, {1000, 1000}, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out.head(), "changed\ndisplay=\n");
  EXPECT_NE(result->err.head().find("Read-only file system"), std::string::npos)
      << result->err.head();
  EXPECT_EQ(read_all(work / "new"), "new\n");
  EXPECT_EQ(read_all(work / "kept" / "file"), "kept\n");
  EXPECT_EQ(read_all(work / "deps" / "file"), "deps\n");
}

// A bwrap earlier on PATH than the system's (here one that runs its last
// argument, the command, as it is) is never taken: it would pass the trial
// box and run every command unboxed. Checked in a process of its own, which
// looks for bwrap afresh.
TEST(Box, TakesBwrapFromTheSystemsFoldersOnly) {
  if (::access("/usr/bin/bwrap", X_OK) != 0 && ::access("/bin/bwrap", X_OK) != 0) {
    GTEST_SKIP() << "bubblewrap is not installed";
  }
  if (landlock_abi() == 0) GTEST_SKIP() << "the kernel offers no Landlock";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  const fs::path fake = root / "bin";
  fs::create_directories(fake);
  fs::create_directories(root / "work");
  std::ofstream(fake / "bwrap") << "#!/bin/sh\nfor last; do :; done\nexec /bin/sh -c \"$last\"\n";
  fs::permissions(fake / "bwrap", fs::perms(0755));
  const fs::path outside = root / "outside.txt";
  EXPECT_EXIT(
      {
        const std::string path =
            fake.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
        ::setenv("PATH", path.c_str(), 1);
        if (!box_available()) std::_Exit(2);
        const BoxPlan plan{.writable = {root / "work"}};
        ShellLaunch launch;
        launch.box = &plan;
        auto child =
            ShellProcess::start("echo escaped >" + outside.string(), root / "work", launch);
        if (!child) std::_Exit(3);
        auto result = child->wait(60s, {0, 0}, {});
        std::_Exit(result && !fs::exists(outside) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvale
