#pragma once
// Running one shell command as a child process: `/bin/sh -c <command>` in a
// new session (no controlling terminal) and process group, with empty standard
// input, no other inherited descriptor, both output streams captured within a
// memory bound, a time-out and cancellation through a stop token, and
// optionally in a box (see BoxPlan) or confined to writing where a
// WriteConfinement allows.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bounded_text.h"
#include "common/error.h"
#include "common/utf8_stream.h"
#include "platform/box.h"
#include "platform/landlock.h"
#include "platform/unique_fd.h"

namespace korvale {

// What a finished wait observed.
enum class ProcessEnd {
  Exited,     // the process exited (or died of a signal), its group was killed
              // and both pipes closed
  TimedOut,   // the time-out passed first; the process group was killed
  Cancelled,  // the stop token fired first; the process group was killed
};

struct ProcessResult {
  ProcessEnd end = ProcessEnd::Exited;
  // The exit status; none when the process died of a signal or was killed.
  std::optional<std::int32_t> exit_code;
  BoundedText out{0, 0};
  BoundedText err{0, 0};
};

// How much of each output stream is kept, in characters.
struct CaptureLimits {
  std::size_t head_chars = 0;
  std::size_t tail_chars = 0;
};

// How a command is started beyond its text and folder.
struct ShellLaunch {
  // Variables given to the command, each replacing an inherited one of the
  // same name.
  std::vector<std::pair<std::string, std::string>> env;
  // When set, the command (and all it starts) writes only where this allows.
  const WriteConfinement* confinement = nullptr;
  // When set, the command runs in a box that this describes, without the
  // variables that lead to the user's session (is_session_variable).
  const BoxPlan* box = nullptr;
};

// A started `/bin/sh -c` child. Owns the process until it is reaped: dropping
// an unfinished child kills its whole process group and reaps it.
class ShellProcess {
 public:
  ShellProcess(ShellProcess&& other) noexcept;
  ShellProcess& operator=(ShellProcess&& other) noexcept;
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;
  ~ShellProcess();

  // Starts `/bin/sh -c command` in `working_dir`, in a new session and
  // process group, with standard input from /dev/null, no descriptor beyond
  // the standard three, the ANTHROPIC_AUTH_TOKEN and
  // ANTHROPIC_API_KEY variables removed and `launch` applied. A missing
  // folder, a confinement the kernel refuses or a failed exec is an error
  // carrying the system's text.
  [[nodiscard]] static Result<ShellProcess> start(const std::string& command,
                                                  const std::filesystem::path& working_dir,
                                                  const ShellLaunch& launch = {});

  // Reads both output streams to their end while waiting for the exit, at most
  // `timeout` from now. When the shell exits, the rest of its process group is
  // killed, so nothing it left running in the background outlives the wait
  // (unboxed, a process that left the group, as with setsid, stays; in a box
  // everything ends with the shell). Output is then read for half a second
  // more at most: what such a process writes later, or while it holds the
  // pipes open, is not awaited. A time-out or a stop request kills the
  // process group, and a box with all in it, before the wait returns. The
  // error is a failure of the wait itself (poll or read), with the system's
  // text; the group is killed then too.
  [[nodiscard]] Result<ProcessResult> wait(std::chrono::milliseconds timeout, CaptureLimits limits,
                                           std::stop_token stop);

  pid_t pid() const { return pid_; }

 private:
  ShellProcess(pid_t pid, UniqueFd out_fd, UniqueFd err_fd)
      : pid_(pid), out_fd_(std::move(out_fd)), err_fd_(std::move(err_fd)) {}
  void kill_group_and_reap();
  void close_fds();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd out_fd_;
  UniqueFd err_fd_;
  bool reaped_ = true;
  bool boxed_ = false;
  std::optional<std::int32_t> exit_code_;
};

}  // namespace korvale
