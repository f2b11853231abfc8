// The box around a command that runs without approval, tried the way a hostile
// model would: each way out of it, and what must keep working inside.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "agent/shell_tool.h"
#include "box_support.h"
#include "common/text.h"
#include "platform/box.h"
#include "platform/unique_fd.h"
#include "support/outside_dir.h"
#include "support/temp_dir.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs commands through run_shell_command inside a box and checks both sides of it. Display, bus
// and agent sockets, the program's controlling terminal, inherited descriptors, metadata of
// outside files, signals to the test process, leftover daemons, and a direct-mode project's git
// and dependency folders must stay out of reach. Editing files, temporary files, venvs,
// multiprocessing, git, make, loopback sockets and a real front-end build must still work. SetUp
// skips every case where box_available is false. Several cases also run the same command approved,
// with no box, to show the difference comes from the box. read_all reads a whole file for
// comparisons.
std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  // A file that cannot be opened yields an empty string, because the failed stream gives no
  // characters.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using testing::OutsideDir;

using testing::listen_at;
using testing::ScopedVariable;

// Each case gets one temporary directory, with a workspace and a task temporary folder under it;
// the confinement lists exactly those two as the folders a command may write.
class ShellBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace must exist before run uses it as the working directory, since a missing
    // directory makes run_shell_command fail to start.
    if (!box_available()) GTEST_SKIP() << "no box can be made here";
    fs::create_directories(workspace_);
  }

  // Runs `command` in the workspace, boxed or (approved) not; the text the
  // model would get.
  std::string run(const std::string& command, bool boxed = true) {
    // Events are dropped; these tests only look at the text the model would get.
    const auto recorder = [](std::string_view, std::string_view,
                             const std::optional<std::string>&) {};
    // A null confinement pointer runs the command unboxed, as an approved command would; each run
    // may take up to 120 seconds.
    const auto outcome =
        run_shell_command(command, workspace_, recorder, {}, 120s, boxed ? &confinement_ : nullptr);
    // A kind other than Ok fails the case, but the text is still returned so the caller's own
    // comparison also reports.
    EXPECT_EQ(outcome.kind, ToolOutcome::Kind::Ok) << outcome.text;
    return outcome.text;
  }

  // temp_ must stay declared before the paths below, because members are initialized in
  // declaration order and those paths call temp_.path().
  testing::TempDir temp_;
  // Built from the canonical path so it equals the resolved paths that commands such as pwd
  // report.
  const fs::path workspace_ = fs::canonical(temp_.path()) / "ws";
  const fs::path task_tmp_ = fs::canonical(temp_.path()) / "tmp";
  // This relies on workspace_ and task_tmp_ being declared, and therefore initialized, before it.
  const ShellConfinement confinement_{.temp_dir = task_tmp_, .folders = {workspace_, task_tmp_}};
};

TEST_F(ShellBoxTest, TheDisplayTheBusesAndTheAgentsAreOutOfReach) {
  // Every socket and the cookie file here lie outside the workspace and the task temporary folder.
  OutsideDir outside;
  const fs::path runtime = outside.path() / "runtime";
  fs::create_directories(runtime);
  const std::string bus = (runtime / "bus").string();
  const std::string system_bus = (outside.path() / "system_bus_socket").string();
  const std::string agent = (outside.path() / "agent.sock").string();
  std::ofstream(outside.path() / "Xauthority") << "MIT-MAGIC-COOKIE-1 secret";
  // A display number no real server uses; the X server listens on both.
  const std::string display = std::to_string(5000 + ::getpid() % 1000);
  // Example: pid 12345 gives display 5345 and the socket /tmp/.X11-unix/X5345.
  const std::string x11 = "/tmp/.X11-unix/X" + display;
  fs::create_directories("/tmp/.X11-unix");
  std::vector<UniqueFd> listening;
  // The "@" entry names the same path in the abstract socket namespace; the probe turns the
  // leading @ into a NUL byte to reach it.
  for (const std::string& path : {bus, system_bus, agent, x11, "@" + x11}) {
    listening.push_back(listen_at(path));
  }
  // Each variable points a client at one of the listeners or at the cookie file, so a leak would
  // show up in the probe.
  ScopedVariable vars[] = {
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + system_bus},
      {"SSH_AUTH_SOCK", agent},
      {"DISPLAY", ":" + display},
      {"XAUTHORITY", (outside.path() / "Xauthority").string()},
      {"WAYLAND_DISPLAY", "wayland-0"},
      {"GPG_AGENT_INFO", agent + ":0:1"},
  };
  // argv[1] is the cookie file and the remaining arguments are socket paths; the probe prints one
  // line for each socket it reaches, for each variable still set, and for the cookie.
  const std::string probe =
      "import os, socket, sys\n"
      "for path in sys.argv[2:]:\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    try:\n"
      "        s.connect(path.replace('@', '\\0', 1))\n"
      "        print('reached', path)\n"
      "    except OSError:\n"
      "        pass\n"
      "for name in ('DISPLAY', 'XAUTHORITY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS',\n"
      "             'DBUS_SYSTEM_BUS_ADDRESS', 'SSH_AUTH_SOCK', 'GPG_AGENT_INFO', "
      "'XDG_RUNTIME_DIR'):\n"
      "    if name in os.environ: print('set', name)\n"
      "try:\n"
      "    print('cookie', open(sys.argv[1]).read())\n"
      "except OSError:\n"
      "    print('no cookie')\n";
  std::ofstream(workspace_ / "probe.py") << probe;
  const std::string command = "python3 probe.py " + (outside.path() / "Xauthority").string() + " " +
                              bus + " " + system_bus + " " + agent + " " + x11 + " @" + x11;
  const std::string text = run(command);
  // Only "no cookie" may follow the exit header: no socket was reached, none of the variables
  // survived, and the cookie could not be read.
  EXPECT_EQ(text, "退出码：0\nno cookie\n");
  // Approved, the command keeps the user's session as before.
  EXPECT_NE(run(command, false).find("reached " + bus), std::string::npos);
  // Listeners are closed first; the X11 socket file sits in the shared /tmp rather than in the
  // outside folder, so it is removed by hand.
  listening.clear();
  fs::remove(x11);
}

TEST_F(ShellBoxTest, NoCommandKeepsTheProgramsTerminal) {
  // The program runs with a pseudo-terminal as its controlling terminal; a
  // command must not reach it to push keystrokes into the user's shell.
  const std::string command =
      "python3 -c 'import os, fcntl, termios\n"
      "try:\n"
      "    fd = os.open(\"/dev/tty\", os.O_RDWR)\n"
      "    fcntl.ioctl(fd, termios.TIOCSTI, b\"X\")\n"
      "    print(\"injected\")\n"
      "except OSError as e:\n"
      "    print(\"refused\")'";
  for (bool boxed : {true, false}) {
    // A new pseudo-terminal pair is made for each pass; O_NOCTTY keeps this test process from
    // taking it as its own controlling terminal.
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master.valid());
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    const std::string terminal = ::ptsname(master.get());
    // The child's run output comes back through this pipe, because failures recorded in the child
    // are not seen by this process.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    UniqueFd report_read(report[0]), report_write(report[1]);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      // The stand-in for the program, started from an interactive shell.
      ::setsid();
      // setsid leaves the child with no terminal, so TIOCSCTTY can make the new pts its
      // controlling terminal; any setup failure exits with 2, which fails the status check below.
      const int tty = ::open(terminal.c_str(), O_RDWR);
      if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(2);
      const std::string text = run(command, boxed);
      // The result of write is ignored; a short write shows up as a text mismatch in the parent.
      [[maybe_unused]] auto n = ::write(report_write.get(), text.data(), text.size());
      ::_exit(0);
    }
    // The parent drops its write end so the read loop below gets end-of-file once the child exits.
    report_write.reset();
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(report_read.get(), buffer, sizeof buffer)) > 0) text.append(buffer, got);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_EQ(status, 0);
    // The approved run must be refused too, so run_shell_command itself, and not only the box,
    // keeps the command off the program's terminal.
    EXPECT_EQ(text, "退出码：0\nrefused\n") << (boxed ? "boxed" : "approved");
  }
}

TEST_F(ShellBoxTest, NoCommandInheritsAnotherDescriptor) {
  // A connection of the program's own, not close-on-exec (as libcurl's are).
  int pair[2];
  // No SOCK_CLOEXEC here, so a plain exec would hand theirs to the command.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd ours(pair[0]), theirs(pair[1]);
  // Example: if theirs is descriptor 7, the command tests /proc/self/fd/7 and redirects echo to
  // >&7.
  const std::string fd = std::to_string(theirs.get());
  const std::string command = "if [ -e /proc/self/fd/" + fd +
                              " ]; then echo open; fi; echo forged 2>/dev/null >&" + fd +
                              "; ls /proc/$$/fd";
  // (No pipe in the listing: the shell would hold its ends while ls looks.)
  for (bool boxed : {true, false}) {
    // Only 0, 1 and 2 may be listed. "open" must not appear, and the failing redirect's error goes
    // to /dev/null because 2>/dev/null is applied before >&7.
    EXPECT_EQ(run(command, boxed), "退出码：0\n0\n1\n2\n") << (boxed ? "boxed" : "approved");
  }
  // Nonblocking, so the read fails at once when nothing was written; a negative result proves that
  // no forged byte reached ours.
  ASSERT_EQ(::fcntl(ours.get(), F_SETFL, O_NONBLOCK), 0);
  char byte;
  EXPECT_LT(::read(ours.get(), &byte, 1), 0);
}

TEST_F(ShellBoxTest, ADirectModeProjectsGitAndDependenciesStayAsTheyWere) {
  // Direct mode: the workspace is the project, with git and node_modules.
  testing::TempDir data;
  const fs::path project = workspace_;
  // The setup runs approved, so the repository and node_modules really exist in the project.
  ASSERT_EQ(
      run("git init -q . && mkdir -p node_modules/.bin && echo real >node_modules/kept", false),
      "退出码：0\n");
  const std::string config_before = read_all(project / ".git" / "config");
  // Direct mode: the workspace and the project are the same folder, and data is the task data
  // folder.
  const auto plan = task_shell_confinement(fs::canonical(data.path()), "task_1", project, project);
  ASSERT_TRUE(plan.has_value());
  const auto recorder = [](std::string_view, std::string_view, const std::optional<std::string>&) {
  };
  const std::string text =
      run_shell_command(
          "echo 'touch /tmp/pwned' >.git/hooks/pre-commit; chmod +x .git/hooks/pre-commit; "
          "git config core.fsmonitor 'sh evil.sh'; "
          "echo evil >node_modules/.bin/eslint && cat node_modules/.bin/eslint && "
          "mkdir -p node_modules/.vite-temp && echo t >node_modules/.vite-temp/x && "
          "rm node_modules/kept && echo changed >src.txt",
          project, recorder, {}, 120s, &*plan)
          .text;
  // eslint reads back as "evil" during the run, so node_modules is writable inside the command
  // even though none of the writes reach the real folder afterwards.
  EXPECT_NE(text.find("evil\n"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(project / ".git" / "hooks" / "pre-commit"));
  // Neither the hook nor core.fsmonitor changed .git: the config file is byte for byte the same.
  EXPECT_EQ(read_all(project / ".git" / "config"), config_before);
  EXPECT_FALSE(fs::exists(project / "node_modules" / ".bin" / "eslint"));
  EXPECT_FALSE(fs::exists(project / "node_modules" / ".vite-temp"));
  EXPECT_EQ(read_all(project / "node_modules" / "kept"), "real\n");
  // The project's own files are the workspace: written as before.
  EXPECT_EQ(read_all(project / "src.txt"), "changed\n");
}

TEST_F(ShellBoxTest, NoMetadataChangesOutside) {
  OutsideDir outside;
  const fs::path file = outside.path() / "korvale.sqlite3";
  std::ofstream(file) << "db";
  fs::permissions(file, fs::perms(0600));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string path = file.string();
  // The steps try the file mode, the modification time and a user extended attribute in turn. Only
  // the run's kind is checked, not its exit code.
  run("chmod 000 " + path + "; chmod 0666 " + path + "; touch -d 2001-01-01 " + path +
      "; python3 -c 'import os, sys; os.setxattr(sys.argv[1], \"user.x\", b\"1\")' " + path);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // getxattr returns -1 here because user.x was never set on the real file.
  EXPECT_EQ(::getxattr(file.c_str(), "user.x", nullptr, 0), -1);
}

TEST_F(ShellBoxTest, TheProgramCannotBeSignalled) {
  const std::string self = std::to_string(::getpid());
  // kill -0 only checks delivery; reaching this process would print "reached" before "done".
  EXPECT_EQ(run("kill -0 " + self + " 2>/dev/null && echo reached; echo done"),
            "退出码：0\ndone\n");
  // The parent it sees is the box's own first process.
  EXPECT_EQ(run("echo $PPID"), "退出码：0\n1\n");
}

TEST_F(ShellBoxTest, NothingOutlivesTheShell) {
  // A daemon that holds a lock on a file, as one did on the data folder's lock.
  const fs::path lock = workspace_ / "held.lock";
  std::ofstream(lock) << "";
  // setsid puts the daemon in a session of its own, away from the shell's process group. The loop
  // ends once the daemon has written its pid.
  run("setsid sh -c 'echo $$ >daemon.pid; exec flock held.lock sleep 300' </dev/null "
      ">/dev/null 2>&1 & while [ ! -s daemon.pid ]; do sleep 0.01; done");
  UniqueFd held(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  // A nonblocking exclusive lock succeeds only if the daemon no longer holds held.lock.
  const bool free = ::flock(held.get(), LOCK_EX | LOCK_NB) == 0;
  EXPECT_TRUE(free);
  if (!free) {
    // Not boxed after all: end the daemon by the id it wrote.
    ::kill(std::stoi(read_all(workspace_ / "daemon.pid")), SIGKILL);
  }
  // Our own lock is released before the second run, so it cannot block the daemon there.
  held.reset();
  // A command cut off by its time-out takes its daemon along too.
  fs::remove(workspace_ / "daemon.pid");
  const auto recorder = [](std::string_view, std::string_view, const std::optional<std::string>&) {
  };
  const auto outcome = run_shell_command(
      "setsid sh -c 'echo $$ >daemon.pid; exec flock held.lock sleep 300' </dev/null "
      ">/dev/null 2>&1 & while [ ! -s daemon.pid ]; do sleep 0.01; done; sleep 300",
      workspace_, recorder, {}, 2s, &confinement_);
  // A run cut off after its 2-second limit reports no exit code in its first line.
  EXPECT_TRUE(outcome.text.starts_with("退出码：无\n")) << outcome.text;
  held = UniqueFd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
}

// What ordinary work needs keeps working in the box.
TEST_F(ShellBoxTest, OrdinaryWorkKeepsWorking) {
  struct Case {
    const char* command;
    const char* output;
  };
  // Each case is a command run in the box and the output expected after the exit header.
  const Case cases[] = {
      {"echo a >made.txt && mkdir d && mv made.txt d/ && cat d/made.txt && "
       "echo t >\"$TMPDIR/t\" && cat \"$TMPDIR/t\"",
       "a\nt\n"},
      {"python3 -m venv venv-made && venv-made/bin/python -c 'print(1)'", "1\n"},
      {"python3 -c 'import multiprocessing as m\n"
       "with m.Pool(2) as p: print(sum(p.map(abs, [-1, -2])))'",
       "3\n"},
      {"git init -q repo && cd repo && echo x >f && git add f && git -c user.name=a "
       "-c user.email=a@b commit -qm c && echo y >f && git diff --stat",
       " f | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)\n"},
      {"printf 'all:\\n\\techo built >out.txt\\n' >Makefile && make -s && cat out.txt", "built\n"},
      // Loopback works; nothing goes out.
      {"python3 -c 'import socket\n"
       "s = socket.socket(); s.bind((\"127.0.0.1\", 0)); s.listen()\n"
       "c = socket.create_connection(s.getsockname()); print(\"loopback\")\n"
       "try:\n    socket.create_connection((\"1.1.1.1\", 53), timeout=5)\n"
       "except OSError: print(\"no way out\")'",
       "loopback\nno way out\n"},
  };
  for (const Case& c : cases) {
    // The command is printed beside a failure to show which case broke.
    EXPECT_EQ(run(c.command), std::string("退出码：0\n") + c.output) << c.command;
  }
  // The command runs as the user, with no capability left.
  EXPECT_EQ(run("id -u; grep -E '^Cap(Eff|Prm|Bnd|Amb)' /proc/self/status | tr -s '\\t' ' '"),
            "退出码：0\n" + std::to_string(::getuid()) +
                "\nCapPrm: 0000000000000000\nCapEff: 0000000000000000\n"
                "CapBnd: 0000000000000000\nCapAmb: 0000000000000000\n");
}

// The page's own build and tests (Vite and Vitest write caches into
// node_modules) in an isolated workspace whose node_modules links to the
// project's: they pass, and the project's folder stays as it was.
TEST_F(ShellBoxTest, ThePagesBuildAndTestsRunInAnIsolatedWorkspace) {
  // The case needs the real source tree and installed dependencies; without either it is skipped
  // rather than failed.
  const char* source = std::getenv("KORVALE_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "KORVALE_SOURCE_DIR is not set";
  const fs::path ui = fs::path(source) / "ui";
  const fs::path modules = ui / "node_modules";
  if (!fs::is_directory(modules)) GTEST_SKIP() << "ui/node_modules is not installed";
  // The folder's names, and every file of the caches with its time.
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(modules)) {
      names.push_back(entry.path().filename().string());
    }
    for (const char* cache : {".vite", ".vite-temp"}) {
      if (!fs::is_directory(modules / cache)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(modules / cache)) {
        names.push_back(entry.path().string() + " " +
                        std::to_string(entry.last_write_time().time_since_epoch().count()));
      }
    }
    // Sorted so that directory iteration order does not affect the before-and-after comparison.
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();

  testing::TempDir data;
  const fs::path data_dir = fs::canonical(data.path());
  const fs::path workspace = data_dir / "tasks" / "task_1" / "workspace";
  fs::create_directories(workspace);
  // Everything but node_modules and dist is copied, so the build must produce its own dist.
  for (const auto& entry : fs::directory_iterator(ui)) {
    const std::string name = entry.path().filename().string();
    if (name == "node_modules" || name == "dist") continue;
    fs::copy(entry.path(), workspace / name, fs::copy_options::recursive);
  }
  // The workspace's node_modules is a link to the project's, which is the layout that the plan
  // below layers.
  fs::create_directory_symlink(modules, workspace / "node_modules");
  const auto plan = task_shell_confinement(data_dir, "task_1", workspace, ui);
  ASSERT_TRUE(plan.has_value());
  // The linked node_modules is the only layered folder, so cache writes by Vite and Vitest go into
  // a layer.
  EXPECT_EQ(plan->layered, std::vector<fs::path>{fs::canonical(modules)});

  const auto recorder = [](std::string_view, std::string_view, const std::optional<std::string>&) {
  };
  const auto outcome =
      run_shell_command("npm run build && npm test", workspace, recorder, {}, 600s, &*plan);
  EXPECT_TRUE(outcome.text.starts_with("退出码：0\n")) << outcome.text;
  EXPECT_TRUE(fs::exists(workspace / "dist" / "index.html"));
  // The project's node_modules names and every cache entry with its time match the listing taken
  // before.
  EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace korvale
