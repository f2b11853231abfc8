#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace korvale {

namespace {

// How long the output of a shell that has ended is still read.
constexpr std::chrono::milliseconds kOutputGrace{500};

std::string os_error_text(int err) {
  return std::system_category().message(err);
}

bool is_hidden_variable(const char* entry) {
  // The model must never see the tokens of the API service it talks to.
  for (const char* name : {"ANTHROPIC_AUTH_TOKEN=", "ANTHROPIC_API_KEY="}) {
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
  }
  return false;
}

// Moves a descriptor above standard input, output and error (keeping it
// close-on-exec), so that the child's dup2 onto 0, 1 and 2 never overwrites
// one it still has to copy.
int lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

// Marks every descriptor above standard error close-on-exec, so that the
// command inherits none of this process's (libcurl's connections, a server's
// accepted sockets) while a failure can still be reported before the exec.
// Async-signal-safe; returns 0 or the errno value.
int close_inherited_on_exec() noexcept {
  constexpr unsigned kCloseRangeCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, kCloseRangeCloexec) == 0) return 0;
  // Kernels before 5.11: one descriptor at a time, up to the limit.
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  const rlim_t last = limit.rlim_cur == RLIM_INFINITY ? 65536 : limit.rlim_cur;
  for (rlim_t fd = STDERR_FILENO + 1; fd < last; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  return 0;
}

// Everything the child needs, prepared before the fork: after it, a child of
// a threaded process may make only async-signal-safe calls.
struct ChildSetup {
  const char* working_dir;
  int null_fd;
  int out_fd;
  int err_fd;
  int report_fd;   // where a failure before exec is written, as an errno value
  int ruleset_fd;  // -1 when unconfined
  const char* program;
  char* const* argv;
  char* const* envp;
};

[[noreturn]] void report_and_exit(int report_fd, int err) noexcept {
  [[maybe_unused]] auto n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void exec_child(const ChildSetup& s) noexcept {
  const auto die = [&](int err) { report_and_exit(s.report_fd, err); };
  // A new session without a controlling terminal, whose group a time-out, a
  // pause or the shell's exit can kill with everything the command started.
  if (::setsid() < 0) die(errno);
  if (::chdir(s.working_dir) != 0) die(errno);
  if (::dup2(s.null_fd, STDIN_FILENO) < 0 || ::dup2(s.out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(s.err_fd, STDERR_FILENO) < 0) {
    die(errno);
  }
  // Default handling of every signal, so that the command does not inherit
  // an ignored SIGPIPE (signals that cannot be changed just fail).
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  if (s.ruleset_fd >= 0) {
    if (const int err = restrict_self(s.ruleset_fd); err != 0) die(err);
  }
  if (const int err = close_inherited_on_exec(); err != 0) die(err);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(s.program, s.argv, s.envp);
  report_and_exit(s.report_fd, errno);
}

// Ends a box whose bwrap `monitor` is still running, and waits until nothing
// in it is left: the box's first process is the monitor's one child, and the
// kernel ends everything else in the box before that one's end is known.
// Killing the monitor alone would leave the box to end a little later.
void end_box(pid_t monitor) {
  const std::string task = "/proc/" + std::to_string(monitor) + "/task/" + std::to_string(monitor);
  pid_t first = 0;
  if (!(std::ifstream(task + "/children") >> first)) return;
  const long fd = ::syscall(SYS_pidfd_open, first, 0);
  if (fd < 0) return;
  UniqueFd pidfd(static_cast<int>(fd));
  // Still the monitor's child, so the descriptor names the box and not a
  // process that took over the id meanwhile (the monitor starts no other).
  std::ifstream status("/proc/" + std::to_string(first) + "/status");
  std::string line;
  bool is_child = false;
  while (std::getline(status, line)) {
    if (line.starts_with("PPid:")) is_child = std::stol(line.substr(5)) == monitor;
  }
  if (!is_child) return;
  ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  pollfd gone{pidfd.get(), POLLIN, 0};
  while (::poll(&gone, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

ShellProcess::ShellProcess(ShellProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      out_fd_(std::move(other.out_fd_)),
      err_fd_(std::move(other.err_fd_)),
      reaped_(std::exchange(other.reaped_, true)),
      boxed_(other.boxed_),
      exit_code_(other.exit_code_) {}

ShellProcess& ShellProcess::operator=(ShellProcess&& other) noexcept {
  if (this != &other) {
    kill_group_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    out_fd_ = std::move(other.out_fd_);
    err_fd_ = std::move(other.err_fd_);
    reaped_ = std::exchange(other.reaped_, true);
    boxed_ = other.boxed_;
    exit_code_ = other.exit_code_;
  }
  return *this;
}

ShellProcess::~ShellProcess() {
  kill_group_and_reap();
}

void ShellProcess::close_fds() {
  pidfd_.reset();
  out_fd_.reset();
  err_fd_.reset();
}

void ShellProcess::kill_group_and_reap() {
  if (!reaped_ && pid_ > 0) {
    if (boxed_) end_box(pid_);
    // The leader is not reaped yet, so its id still names this group.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  close_fds();
}

Result<ShellProcess> ShellProcess::start(const std::string& command,
                                         const std::filesystem::path& working_dir,
                                         const ShellLaunch& launch) {
  // The child would get only the text before a NUL byte: a different command
  // or folder from the one that was checked and shown.
  if (command.find('\0') != std::string::npos ||
      working_dir.native().find('\0') != std::string::npos) {
    return fail(os_error_text(EINVAL));
  }
  int out_pipe[2];
  int err_pipe[2];
  int report_pipe[2];
  // Close-on-exec, so that no other child started meanwhile holds a write end
  // open and keeps this one's output from ending.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  // Closed by a successful exec; a failure before it arrives as an errno value.
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd report_read(report_pipe[0]), report_write(report_pipe[1]);
  UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_fd) return fail(os_error_text(errno));
  for (UniqueFd* fd : {&out_write, &err_write, &report_write, &null_fd}) {
    if (const int err = lift_above_stdio(*fd); err != 0) return fail(os_error_text(err));
  }

  std::vector<std::string> set_vars;
  for (const auto& [name, value] : launch.env) set_vars.push_back(name + "=" + value);
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const bool replaced = std::any_of(launch.env.begin(), launch.env.end(), [&](const auto& var) {
      return std::strncmp(*e, var.first.c_str(), var.first.size()) == 0 &&
             (*e)[var.first.size()] == '=';
    });
    if (replaced || is_hidden_variable(*e)) continue;
    if (launch.box != nullptr && (is_session_variable(*e) || is_secret_variable(*e))) continue;
    env.push_back(*e);
  }
  for (std::string& var : set_vars) env.push_back(var.data());
  env.push_back(nullptr);

  std::vector<std::string> words = {"sh", "-c", command};
  std::string program = "/bin/sh";
  if (launch.box != nullptr) {
    auto line = box_command_line(*launch.box, working_dir, command);
    if (!line) return fail(std::move(line.error()));
    words = std::move(*line);
    program = words.front();
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const ChildSetup setup{
      working_dir.c_str(), null_fd.get(),
      out_write.get(),     err_write.get(),
      report_write.get(),  launch.confinement != nullptr ? launch.confinement->fd() : -1,
      program.c_str(),     argv.data(),
      env.data()};

  // Signals stay blocked across the fork, so that no handler of this process
  // runs in the child before it has set every signal back to its default.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::_Fork();
  if (pid == 0) exec_child(setup);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(os_error_text(fork_error));

  ShellProcess child(pid, std::move(out_read), std::move(err_read));
  child.reaped_ = false;
  child.boxed_ = launch.box != nullptr;
  out_write.reset();
  err_write.reset();
  report_write.reset();
  null_fd.reset();
  // Waits until the child has exec'd (the pipe closes) or failed before, so a
  // failed chdir or exec never surfaces as an exit code of 127, and the new
  // group exists before anyone may signal it.
  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 &&
         errno == EINTR) {
  }
  if (got < 0) return fail(os_error_text(errno));  // `child` kills and reaps
  if (got == static_cast<ssize_t>(sizeof child_error)) return fail(os_error_text(child_error));

  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) return fail(os_error_text(errno));
  child.pidfd_.reset(static_cast<int>(pidfd));
  for (int fd : {child.out_fd_.get(), child.err_fd_.get()}) {
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      return fail(os_error_text(errno));
    }
  }
  return child;
}

Result<ProcessResult> ShellProcess::wait(std::chrono::milliseconds timeout, CaptureLimits limits,
                                         std::stop_token stop) {
  ProcessResult result;
  result.out = BoundedText(limits.head_chars, limits.tail_chars);
  result.err = BoundedText(limits.head_chars, limits.tail_chars);
  if (reaped_) return fail(os_error_text(ECHILD));

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    const int err = errno;
    kill_group_and_reap();
    return fail(os_error_text(err));
  }
  // Declared after `wake`, so it is gone before the descriptor is closed.
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Once the shell has ended, how long its output is still awaited: a process
  // that left its group (a server started with setsid) may hold the pipes
  // open for as long as it runs.
  std::optional<std::chrono::steady_clock::time_point> output_deadline;
  Utf8StreamDecoder out_decoder, err_decoder;
  bool exited = false;
  std::vector<char> buffer(64 * 1024);

  // Reads what is available now; false on a read error (errno set).
  auto drain = [&](UniqueFd& fd, Utf8StreamDecoder& decoder, BoundedText& text) {
    auto push = [&](char32_t c) { text.push(c); };
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        decoder.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), push);
        continue;
      }
      if (n == 0) {
        decoder.finish(push);
        fd.reset();
        return true;
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  };
  // Takes what is available now and closes the stream, however long others
  // keep it open; false on a read error (errno set).
  auto stop_reading = [&](UniqueFd& fd, Utf8StreamDecoder& decoder, BoundedText& text) {
    if (!fd) return true;
    if (!drain(fd, decoder, text)) return false;
    if (fd) {
      decoder.finish([&](char32_t c) { text.push(c); });
      fd.reset();
    }
    return true;
  };
  auto fail_wait = [&](int err) -> Result<ProcessResult> {
    kill_group_and_reap();
    return fail(os_error_text(err));
  };

  for (;;) {
    if (exited && !out_fd_ && !err_fd_) break;
    const auto now = std::chrono::steady_clock::now();
    if (output_deadline && now >= *output_deadline) {
      if (!stop_reading(out_fd_, out_decoder, result.out) ||
          !stop_reading(err_fd_, err_decoder, result.err)) {
        return fail_wait(errno);
      }
      break;
    }
    if (now >= deadline) {
      kill_group_and_reap();
      result.end = ProcessEnd::TimedOut;
      return result;
    }
    const auto until = output_deadline ? std::min(*output_deadline, deadline) : deadline;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    const int poll_ms = static_cast<int>(std::min<long long>(left, INT_MAX));

    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {wake.get(), POLLIN, 0};
    const nfds_t first_stream = n;
    if (out_fd_) fds[n++] = {out_fd_.get(), POLLIN, 0};
    if (err_fd_) fds[n++] = {err_fd_.get(), POLLIN, 0};
    const nfds_t pidfd_index = n;
    if (!exited) fds[n++] = {pidfd_.get(), POLLIN, 0};

    const int ready = ::poll(fds, n, poll_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_wait(errno);
    }
    if (ready == 0) continue;
    if (fds[0].revents != 0 || stop.stop_requested()) {
      kill_group_and_reap();
      result.end = ProcessEnd::Cancelled;
      return result;
    }
    for (nfds_t i = first_stream; i < pidfd_index; ++i) {
      if (fds[i].revents == 0) continue;
      const bool is_out = fds[i].fd == out_fd_.get();
      const bool ok = is_out ? drain(out_fd_, out_decoder, result.out)
                             : drain(err_fd_, err_decoder, result.err);
      if (!ok) return fail_wait(errno);
    }
    if (!exited && pidfd_index < n && fds[pidfd_index].revents != 0) {
      // Note the exit without reaping: until the leader is reaped its id
      // still names the group, so a later kill cannot hit a stranger.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        return fail_wait(errno);
      }
      if (info.si_pid == pid_) {
        exited = true;
        // What the command left running in the background ends with it.
        // The leader is not reaped yet, so its id still names this group.
        ::kill(-pid_, SIGKILL);
        output_deadline = std::chrono::steady_clock::now() + kOutputGrace;
      }
    }
  }

  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) return fail_wait(errno);
  reaped_ = true;
  close_fds();
  result.end = ProcessEnd::Exited;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace korvale
