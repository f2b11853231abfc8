#pragma once
// An exclusive advisory lock that keeps a second process off one data folder.

#include <filesystem>
#include <optional>

#include "common/error.h"

namespace korvale {

class InstanceLock {
 public:
  // Takes exclusive flocks, without waiting, on the folder that holds
  // `lock_file` and on `lock_file` itself (created when missing). The folder
  // cannot be deleted while the data in it exists, so deleting the lock file
  // lets no second process in; the file keeps excluding builds that lock only
  // it. Gives nullopt when another open file (normally another process) holds
  // either, and an error with the system's reason when either cannot be
  // opened or locked.
  [[nodiscard]] static Result<std::optional<InstanceLock>> try_acquire(
      const std::filesystem::path& lock_file);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Closing the descriptors releases the locks.
  ~InstanceLock();

 private:
  InstanceLock() = default;
  void close_all() noexcept;

  int folder_fd_ = -1;
  int file_fd_ = -1;
};

}  // namespace korvale
