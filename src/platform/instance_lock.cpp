#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace korvale {
namespace {

std::string os_error_text(int code) {
  return std::generic_category().message(code);
}

// Opens `path` into `fd` and takes an exclusive lock on it without waiting:
// true when taken, false when another process holds it.
Result<bool> open_and_lock(UniqueFd& fd, const char* path, int flags, mode_t mode = 0) {
  int opened;
  do {
    opened = ::open(path, flags, mode);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return fail(os_error_text(errno));
  fd.reset(opened);
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return fail(os_error_text(errno));
}

}  // namespace

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(
    const std::filesystem::path& lock_file) {
  std::filesystem::path folder = lock_file.parent_path();
  if (folder.empty()) folder = ".";
  InstanceLock lock;
  // O_CLOEXEC on both: a shell command started by a run must not inherit a
  // descriptor, or it would keep the folder locked after this process ended.
  auto folder_taken =
      open_and_lock(lock.folder_fd_, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!folder_taken) return std::unexpected(std::move(folder_taken.error()));
  if (!*folder_taken) return std::optional<InstanceLock>();
  auto file_taken =
      open_and_lock(lock.file_fd_, lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (!file_taken) return std::unexpected(std::move(file_taken.error()));
  if (!*file_taken) return std::optional<InstanceLock>();
  return std::optional<InstanceLock>(std::move(lock));
}

}  // namespace korvale
