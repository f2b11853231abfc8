/*
 * Opens a folder as a directory stream relative to a folder descriptor, retrying opens interrupted
 * by a signal, and tells a readdir entry's type.
 */
#include "platform/dir_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvale {

DirHandle open_dir_stream(int dir_fd, const char* name, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = -1;
  do {
    fd = ::openat(dir_fd, name, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  // close() may change errno, so the fdopendir error is saved and put back; the handle returned
  // then holds nullptr.
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return DirHandle(dir);
}

std::optional<EntryType> dirent_type(int dir_fd, const dirent& raw) {
  switch (raw.d_type) {
    case DT_REG:
      return EntryType::kFile;
    case DT_DIR:
      return EntryType::kDirectory;
    case DT_LNK:
      return EntryType::kSymlink;
    case DT_UNKNOWN: {
      struct stat st {};
      // Without following links, so a link reports kSymlink rather than its target's type.
      if (::fstatat(dir_fd, raw.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
      return type_of_mode(st.st_mode);
    }
    default:
      return EntryType::kOther;
  }
}

bool is_dot_name(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace korvale
