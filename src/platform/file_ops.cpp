#include "platform/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace korvale {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now so that a late write error (reported by close) is not lost.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

Error path_error(std::string_view path, int err) {
  return Error(fmt::format("{}: {}", path, os_error_text(err)));
}

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<bool(const WalkEntry&)>& filter,
         const std::function<void(const WalkEntry&)>& visit)
      : options_(options), filter_(filter), visit_(visit) {}

  Result<void> walk_children(const std::string& path, const std::string& relative,
                             std::size_t depth) {
    // Below the root a folder may have been swapped for a link since it was
    // read; O_NOFOLLOW keeps the walk from following it out of the root.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth > 0 ? O_NOFOLLOW : 0);
    const int fd = open(path.c_str(), flags);
    if (fd < 0) return failure(path, errno);
    DirHandle dir(fdopendir(fd));
    if (!dir) {
      const int err = errno;
      ::close(fd);
      return failure(path, err);
    }
    const int dir_fd = dirfd(dir.get());
    for (;;) {
      errno = 0;
      const dirent* raw = readdir(dir.get());
      if (raw == nullptr) {
        if (errno != 0) return failure(path, errno);
        return {};
      }
      const std::string_view name = raw->d_name;
      if (name == "." || name == "..") continue;

      WalkEntry entry;
      entry.path = join(path, name);
      entry.relative = relative.empty() ? std::string(name) : join(relative, name);
      entry.depth = depth + 1;
      switch (raw->d_type) {
        case DT_REG:
          entry.type = EntryType::kFile;
          break;
        case DT_DIR:
          entry.type = EntryType::kDirectory;
          break;
        case DT_LNK:
          entry.type = EntryType::kSymlink;
          break;
        case DT_UNKNOWN: {
          struct stat st {};
          if (fstatat(dir_fd, raw->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            auto skipped = failure(entry.path, errno);
            if (!skipped) return skipped;
            continue;
          }
          entry.type = type_of_mode(st.st_mode);
          break;
        }
        default:
          entry.type = EntryType::kOther;
          break;
      }
      if (!filter_(entry)) continue;
      visit_(entry);
      if (entry.type == EntryType::kDirectory && entry.depth < options_.max_depth) {
        auto result = walk_children(entry.path, entry.relative, entry.depth);
        if (!result) return result;
      }
    }
  }

  // Ends the walk with the error, or swallows it when errors are skipped.
  Result<void> failure(std::string_view path, int err) const {
    if (options_.skip_errors) return {};
    return fail(path_error(path, err));
  }

 private:
  const WalkOptions& options_;
  const std::function<bool(const WalkEntry&)>& filter_;
  const std::function<void(const WalkEntry&)>& visit_;
};

bool retry_with_plain_copy(int err) {
  return err == EXDEV || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

Result<void> copy_bytes(int in, int out, off_t size) {
  // A clone shares the blocks on file systems that support it (btrfs, xfs).
  if (ioctl(out, FICLONE, in) == 0) return {};

  bool plain = false;
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, std::max<off_t>(size, 1 << 20), 0);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!retry_with_plain_copy(errno)) return fail(os_error_text(errno));
      plain = true;
      break;
    }
  }
  // Both offsets have advanced with what was copied so far; go on from there.
  bool use_read_write = false;
  while (plain && !use_read_write) {
    ssize_t n = sendfile(out, in, nullptr, 1 << 20);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) {
        use_read_write = true;
        break;
      }
      return fail(os_error_text(errno));
    }
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      done += w;
    }
  }
}

Result<EntryType> type_by(int (*stat_fn)(const char*, struct stat*),
                          const std::filesystem::path& path) {
  struct stat st {};
  if (stat_fn(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryType::kMissing;
    return fail(path_error(path.native(), errno));
  }
  return type_of_mode(st.st_mode);
}

}  // namespace

std::string_view WalkEntry::name() const {
  std::string_view view = path;
  const auto slash = view.rfind('/');
  return slash == std::string_view::npos ? view : view.substr(slash + 1);
}

std::string os_error_text(int err) {
  char buffer[256];
  return strerror_r(err, buffer, sizeof buffer);
}

Result<void> walk_tree(const std::filesystem::path& root, const WalkOptions& options,
                       const std::function<bool(const WalkEntry&)>& filter,
                       const std::function<void(const WalkEntry&)>& visit) {
  std::string root_text = root.native();
  while (root_text.size() > 1 && root_text.back() == '/') root_text.pop_back();
  struct stat st {};
  if (stat(root_text.c_str(), &st) != 0) return fail(path_error(root_text, errno));

  WalkEntry entry;
  entry.path = root_text;
  entry.depth = 0;
  entry.type = type_of_mode(st.st_mode);
  if (!filter(entry)) return {};
  visit(entry);
  if (entry.type != EntryType::kDirectory || options.max_depth == 0) return {};
  Walker walker(options, filter, visit);
  return walker.walk_children(root_text, "", 0);
}

Result<EntryType> entry_type(const std::filesystem::path& path) {
  return type_by(::lstat, path);
}

Result<EntryType> entry_type_followed(const std::filesystem::path& path) {
  return type_by(::stat, path);
}

Result<void> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return fail(os_error_text(errno));
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("不是普通文件");

  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return fail(os_error_text(errno));
  if (auto copied = copy_bytes(in.get(), out.get(), st.st_size); !copied) return copied;
  if (fchmod(out.get(), st.st_mode & 07777) != 0) return fail(os_error_text(errno));
  if (out.close() != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> make_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (unlink(path.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> create_dir_link(const std::filesystem::path& target,
                             const std::filesystem::path& link) {
  if (symlink(target.c_str(), link.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace korvale
