#pragma once
// An exclusive advisory lock that keeps a second process off one data folder.

#include <filesystem>
#include <optional>

#include "common/error.h"

namespace korvale {

class InstanceLock {
 public:
  // Takes an exclusive flock on `lock_file` (created when missing) without waiting.
  // Gives nullopt when another open file (normally another process) holds it.
  [[nodiscard]] static Result<std::optional<InstanceLock>> try_acquire(
      const std::filesystem::path& lock_file);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Closing the file releases the lock.
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace korvale
