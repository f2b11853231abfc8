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

enum class Flock { kTaken, kHeld, kFailed };

Flock try_flock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Flock::kTaken;
  return errno == EWOULDBLOCK ? Flock::kHeld : Flock::kFailed;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(
    const std::filesystem::path& lock_file) {
  std::filesystem::path folder = lock_file.parent_path();
  if (folder.empty()) folder = ".";
  InstanceLock lock;
  // O_CLOEXEC on both: a shell command started by a run must not inherit a
  // descriptor, or it would keep the folder locked after this process ended.
  lock.folder_fd_.reset(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock.folder_fd_) return fail(os_error_text(errno));
  switch (try_flock(lock.folder_fd_.get())) {
    case Flock::kTaken:
      break;
    case Flock::kHeld:
      return std::optional<InstanceLock>();
    case Flock::kFailed:
      return fail(os_error_text(errno));
  }
  lock.file_fd_.reset(open_retrying(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock.file_fd_) return fail(os_error_text(errno));
  switch (try_flock(lock.file_fd_.get())) {
    case Flock::kTaken:
      break;
    case Flock::kHeld:
      return std::optional<InstanceLock>();
    case Flock::kFailed:
      return fail(os_error_text(errno));
  }
  return std::optional<InstanceLock>(std::move(lock));
}

}  // namespace korvale
