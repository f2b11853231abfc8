#pragma once
// Confining what a child process may write, through the kernel's Landlock:
// an allow-list of folders below which it may write, create, remove, rename,
// link and truncate. Reading and running programs stay as they were.

#include <filesystem>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/unique_fd.h"

namespace korvale {

// The Landlock ABI version the kernel offers; 0 when it offers none (a kernel
// before 5.13, or Landlock left out at boot). Asked once per process.
[[nodiscard]] int landlock_abi();

// A built Landlock ruleset, ready for a child to restrict itself with between
// fork and exec (see ShellProcess).
class WriteConfinement {
 public:
  // Allows every write below each of `folders` (a path that is no folder
  // allows writing to that file only), and writing to and controlling the null
  // device and the terminal devices; every other write is refused with
  // "Permission denied". Paths that do not exist are left out. Only the
  // rights the kernel's ABI knows are handled. Fails when the kernel offers no
  // Landlock, or with the system's text when a rule cannot be made.
  [[nodiscard]] static Result<WriteConfinement> create(
      const std::vector<std::filesystem::path>& folders);

  // The ruleset's descriptor (close-on-exec).
  int fd() const { return fd_.get(); }

 private:
  explicit WriteConfinement(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// What the child calls after fork, before exec: no new privileges, then the
// ruleset. Async-signal-safe; returns 0 or the errno value.
[[nodiscard]] int restrict_self(int ruleset_fd) noexcept;

}  // namespace korvale
