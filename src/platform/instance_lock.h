#pragma once
// An exclusive advisory lock that keeps a second process off one data folder.

#include <filesystem>
#include <optional>

#include "common/error.h"
#include "platform/unique_fd.h"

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

  // Closing the descriptors (when the lock goes away) releases the locks.
  InstanceLock(InstanceLock&& other) noexcept = default;
  InstanceLock& operator=(InstanceLock&& other) noexcept = default;

 private:
  InstanceLock() = default;

  UniqueFd folder_fd_;
  UniqueFd file_fd_;
};

}  // namespace korvale
