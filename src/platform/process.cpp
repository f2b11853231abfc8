#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace korvale {

namespace {

std::string os_error_text(int err) {
  return std::system_category().message(err);
}

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

bool is_hidden_variable(const char* entry) {
  // The model must never see the tokens of the API service it talks to.
  for (const char* name : {"ANTHROPIC_AUTH_TOKEN=", "ANTHROPIC_API_KEY="}) {
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
  }
  return false;
}

}  // namespace

ShellProcess::ShellProcess(ShellProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      out_fd_(std::move(other.out_fd_)),
      err_fd_(std::move(other.err_fd_)),
      reaped_(std::exchange(other.reaped_, true)),
      exit_code_(other.exit_code_) {}

ShellProcess& ShellProcess::operator=(ShellProcess&& other) noexcept {
  if (this != &other) {
    kill_group_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    out_fd_ = std::move(other.out_fd_);
    err_fd_ = std::move(other.err_fd_);
    reaped_ = std::exchange(other.reaped_, true);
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
                                         const std::filesystem::path& working_dir) {
  // The child would get only the text before a NUL byte: a different command
  // or folder from the one that was checked and shown.
  if (command.find('\0') != std::string::npos ||
      working_dir.native().find('\0') != std::string::npos) {
    return fail(os_error_text(EINVAL));
  }
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec, so that no other child started meanwhile holds a write end
  // open and keeps this one's output from ending.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnActions actions;
  int rc = posix_spawn_file_actions_addchdir_np(&actions.actions, working_dir.c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.actions, out_write.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.actions, err_write.get(), 2);
  if (rc != 0) return fail(os_error_text(rc));

  SpawnAttr attr;
  // A fresh group, so that a time-out or a pause can kill everything the
  // command started; default signal handling and an empty mask, so that the
  // command does not inherit an ignored SIGPIPE or a blocked signal.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t empty;
  sigemptyset(&empty);
  rc = posix_spawnattr_setflags(
      &attr.attr,
      static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.attr, &empty);
  if (rc != 0) return fail(os_error_text(rc));

  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!is_hidden_variable(*e)) env.push_back(*e);
  }
  env.push_back(nullptr);

  std::string arg0 = "sh", arg1 = "-c", arg2 = command;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  // glibc's posix_spawn reports a failed chdir or exec of the child as its
  // result, so these never surface as an exit code of 127.
  rc = ::posix_spawn(&pid, "/bin/sh", &actions.actions, &attr.attr, argv, env.data());
  if (rc != 0) return fail(os_error_text(rc));

  ShellProcess child(pid, std::move(out_read), std::move(err_read));
  child.reaped_ = false;
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) return fail(os_error_text(errno));  // `child` kills and reaps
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
  auto fail_wait = [&](int err) -> Result<ProcessResult> {
    kill_group_and_reap();
    return fail(os_error_text(err));
  };

  for (;;) {
    if (exited && !out_fd_ && !err_fd_) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill_group_and_reap();
      result.end = ProcessEnd::TimedOut;
      return result;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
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
      if (info.si_pid == pid_) exited = true;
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
