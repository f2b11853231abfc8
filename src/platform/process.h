#pragma once
// Running one shell command as a child process: `/bin/sh -c <command>` in its
// own process group, with empty standard input, both output streams captured
// within a memory bound, a time-out and cancellation through a stop token.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvale {

// Decodes a byte stream as UTF-8 piece by piece, replacing each maximal
// ill-formed subsequence with U+FFFD exactly as `utf8_lossy` does on the
// whole stream, however the stream is split.
class Utf8StreamDecoder {
 public:
  // Decodes `bytes`, calling `emit(char32_t)` for every complete scalar value.
  template <class Emit>
  void feed(std::string_view bytes, Emit&& emit);
  // Ends the stream: an unfinished sequence becomes one U+FFFD.
  template <class Emit>
  void finish(Emit&& emit);

 private:
  char32_t code_point_ = 0;
  int bytes_needed_ = 0;
  int bytes_seen_ = 0;
  unsigned char lower_ = 0x80;
  unsigned char upper_ = 0xBF;
};

// The decoded text of one output stream, kept as its first `head_limit` and
// last `tail_limit` characters with the number of characters in between that
// were dropped. The whole text is `head`, the dropped characters, then `tail`;
// when nothing was dropped `head + tail` is the whole text.
class BoundedText {
 public:
  BoundedText(std::size_t head_limit, std::size_t tail_limit)
      : head_limit_(head_limit), tail_limit_(tail_limit) {}

  // Appends one character to the text.
  void push(char32_t c);

  // The kept first characters, UTF-8.
  const std::string& head() const { return head_; }
  // The kept last characters, UTF-8.
  std::string tail() const;
  // Characters dropped between head and tail.
  std::uint64_t dropped() const { return dropped_; }
  // Characters of the whole text.
  std::uint64_t total() const { return total_; }
  // Whether the whole text holds a character that is not Unicode white space.
  bool has_non_white_space() const { return has_non_white_space_; }

 private:
  std::size_t head_limit_;
  std::size_t tail_limit_;
  std::string head_;
  std::size_t head_chars_ = 0;
  std::deque<char32_t> tail_;
  std::uint64_t dropped_ = 0;
  std::uint64_t total_ = 0;
  bool has_non_white_space_ = false;
};

// What a finished wait observed.
enum class ProcessEnd {
  Exited,     // the process exited (or died of a signal) and both pipes closed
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

// A started `/bin/sh -c` child. Owns the process until it is reaped: dropping
// an unfinished child kills its whole process group and reaps it.
class ShellProcess {
 public:
  ShellProcess(ShellProcess&& other) noexcept;
  ShellProcess& operator=(ShellProcess&& other) noexcept;
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;
  ~ShellProcess();

  // Starts `/bin/sh -c command` in `working_dir`, in a new process group, with
  // standard input from /dev/null and the ANTHROPIC_AUTH_TOKEN and
  // ANTHROPIC_API_KEY variables removed. A missing folder or a failed exec is
  // an error carrying the system's text.
  [[nodiscard]] static Result<ShellProcess> start(const std::string& command,
                                                  const std::filesystem::path& working_dir);

  // Reads both output streams to their end while waiting for the exit, at most
  // `timeout` from now. A time-out or a stop request kills the process group.
  // The error is a failure of the wait itself (poll or read), with the
  // system's text; the group is killed then too.
  [[nodiscard]] Result<ProcessResult> wait(std::chrono::milliseconds timeout, CaptureLimits limits,
                                           std::stop_token stop);

  pid_t pid() const { return pid_; }

 private:
  ShellProcess(pid_t pid, int pidfd, int out_fd, int err_fd)
      : pid_(pid), pidfd_(pidfd), out_fd_(out_fd), err_fd_(err_fd) {}
  void kill_group_and_reap();
  void close_fds();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = true;
  std::optional<std::int32_t> exit_code_;
};

template <class Emit>
void Utf8StreamDecoder::feed(std::string_view bytes, Emit&& emit) {
  // The WHATWG UTF-8 decoder, which yields maximal-subpart replacement.
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (bytes_needed_ == 0) {
      ++i;
      if (b < 0x80) {
        emit(static_cast<char32_t>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        bytes_needed_ = 1;
        code_point_ = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower_ = 0xA0;
        if (b == 0xED) upper_ = 0x9F;
        bytes_needed_ = 2;
        code_point_ = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower_ = 0x90;
        if (b == 0xF4) upper_ = 0x8F;
        bytes_needed_ = 3;
        code_point_ = b & 0x07;
      } else {
        emit(U'\uFFFD');
      }
      continue;
    }
    if (b < lower_ || b > upper_) {
      // The byte is not consumed: it may start the next sequence.
      code_point_ = 0;
      bytes_needed_ = bytes_seen_ = 0;
      lower_ = 0x80;
      upper_ = 0xBF;
      emit(U'\uFFFD');
      continue;
    }
    ++i;
    lower_ = 0x80;
    upper_ = 0xBF;
    code_point_ = (code_point_ << 6) | (b & 0x3F);
    if (++bytes_seen_ == bytes_needed_) {
      const char32_t c = code_point_;
      code_point_ = 0;
      bytes_needed_ = bytes_seen_ = 0;
      emit(c);
    }
  }
}

template <class Emit>
void Utf8StreamDecoder::finish(Emit&& emit) {
  if (bytes_needed_ != 0) {
    code_point_ = 0;
    bytes_needed_ = bytes_seen_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
    emit(U'\uFFFD');
  }
}

}  // namespace korvale
