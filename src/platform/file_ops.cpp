#include "platform/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/beneath.h"
#include "platform/dir_stream.h"
#include "platform/unique_fd.h"
#include "platform/work_pool.h"

namespace korvale {
namespace {

Error path_error(std::string_view path, int err) {
  return Error(fmt::format("{}: {}", path, os_error_text(err)));
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

int retry_openat(int dir_fd, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<bool(const WalkEntry&)>& filter,
         const std::function<void(const WalkEntry&)>& visit)
      : options_(options), filter_(filter), visit_(visit) {}

  // Walks below the open root with an explicit stack of open folders, so a
  // deep tree needs no deep call stack. Each folder is opened relative to its
  // parent's descriptor with O_NOFOLLOW: a folder swapped for a link after it
  // was read is never entered, at whatever depth the swap happens.
  Result<void> walk(const std::string& root_path) {
    struct Frame {
      DirHandle dir;
      std::string path;
      std::string relative;
      std::size_t depth;
    };
    std::vector<Frame> stack;
    {
      DirHandle root = open_dir_stream(AT_FDCWD, root_path.c_str(), true);
      if (!root) return failure(root_path, errno);
      stack.push_back(Frame{std::move(root), root_path, "", 0});
    }
    while (!stack.empty()) {
      Frame& top = stack.back();
      errno = 0;
      const dirent* raw = readdir(top.dir.get());
      if (raw == nullptr) {
        if (errno != 0) {
          if (auto skipped = failure(top.path, errno); !skipped) return skipped;
        }
        stack.pop_back();
        continue;
      }
      if (is_dot_name(raw->d_name)) continue;
      const std::string_view name = raw->d_name;
      const int dir_fd = dirfd(top.dir.get());

      WalkEntry entry;
      entry.path = join(top.path, name);
      entry.relative = top.relative.empty() ? std::string(name) : join(top.relative, name);
      entry.depth = top.depth + 1;
      const auto type = dirent_type(dir_fd, *raw);
      if (!type) {
        if (auto skipped = failure(entry.path, errno); !skipped) return skipped;
        continue;
      }
      entry.type = *type;
      if (!filter_(entry)) continue;
      visit_(entry);
      if (entry.type != EntryType::kDirectory || entry.depth >= options_.max_depth) continue;
      DirHandle child = open_dir_stream(dir_fd, raw->d_name, false);
      if (!child) {
        if (auto skipped = failure(entry.path, errno); !skipped) return skipped;
        continue;
      }
      // `top` is not used past this point: the push may move it.
      stack.push_back(
          Frame{std::move(child), std::move(entry.path), std::move(entry.relative), entry.depth});
    }
    return {};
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

bool is_copy_refusal(int err) {
  return err == EXDEV || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL || err == ENOTTY;
}

// The process's umask, read without changing it (umask(2) can only set it,
// which would race with other threads creating files); nullopt if unknown.
std::optional<mode_t> current_umask() {
  static const std::optional<mode_t> mask = []() -> std::optional<mode_t> {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return std::nullopt;
    std::optional<mode_t> found;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        found = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(status);
    return found;
  }();
  return mask;
}

// Which copy methods the file system has refused so far; shared by all the
// files of one tree, local to a single-file copy.
struct CopyMethods {
  std::atomic<bool>& clone_refused;
  std::atomic<bool>& range_refused;
};

// Copies the `length` bytes at `offset` of `in` to the same offset of `out`:
// copy_file_range, else sendfile, else pread/pwrite. Gives the bytes copied,
// fewer only when the source turned out shorter.
Result<off_t> copy_extent(int in, int out, off_t offset, off_t length, CopyMethods methods) {
  off_t in_at = offset;
  off_t out_at = offset;
  auto remaining = [&] { return static_cast<std::size_t>(offset + length - in_at); };
  if (!methods.range_refused.load(std::memory_order_relaxed)) {
    while (remaining() > 0) {
      const ssize_t n = copy_file_range(in, &in_at, out, &out_at, remaining(), 0);
      if (n == 0) return in_at - offset;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (!is_copy_refusal(errno)) return fail(os_error_text(errno));
        methods.range_refused.store(true, std::memory_order_relaxed);
        break;
      }
    }
    if (remaining() == 0) return length;
  }
  // Both offsets have advanced with what was copied so far; go on from there.
  bool use_read_write = false;
  if (lseek(out, out_at, SEEK_SET) < 0) return fail(os_error_text(errno));
  while (remaining() > 0) {
    const ssize_t n = sendfile(out, in, &in_at, remaining());
    if (n == 0) return in_at - offset;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) {
        use_read_write = true;
        break;
      }
      return fail(os_error_text(errno));
    }
  }
  if (!use_read_write) return length;
  std::vector<char> buffer(std::min<std::size_t>(remaining(), 1 << 16));
  while (remaining() > 0) {
    const ssize_t n = pread(in, buffer.data(), std::min(buffer.size(), remaining()), in_at);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w =
          pwrite(out, buffer.data() + done, static_cast<std::size_t>(n - done), in_at + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      done += w;
    }
    in_at += n;
  }
  return in_at - offset;
}

// Copies `size` bytes from the start of `in` to the empty `out`: a clone, else
// each stretch of data on its own, leaving the holes between them holes, so a
// sparse file takes no more room in the copy than in the source. Stops early
// (without an error) when the source turns out shorter than `size`.
Result<void> copy_bytes(int in, int out, off_t size, CopyMethods methods) {
  if (size <= 0) return {};
  // A clone shares the blocks on file systems that support it (btrfs, xfs).
  if (!methods.clone_refused.load(std::memory_order_relaxed)) {
    if (ioctl(out, FICLONE, in) == 0) return {};
    methods.clone_refused.store(true, std::memory_order_relaxed);
  }
  off_t end = size;
  for (off_t offset = 0; offset < size;) {
    off_t data = lseek(in, offset, SEEK_DATA);
    off_t hole = size;
    if (data < 0) {
      if (errno == ENXIO) {
        // Nothing but a hole from here on, or the source was cut short while
        // it was copied: the copy must not be padded past its new end.
        struct stat st {};
        if (fstat(in, &st) != 0) return fail(os_error_text(errno));
        end = std::min(end, std::max(st.st_size, offset));
        break;
      }
      // A file system that cannot tell holes: all of it is data.
      if (!is_copy_refusal(errno)) return fail(os_error_text(errno));
      data = offset;
    } else if (data < size) {
      hole = lseek(in, data, SEEK_HOLE);
      if (hole < 0) return fail(os_error_text(errno));
    }
    if (data >= size) break;
    hole = std::min(hole, size);
    auto copied = copy_extent(in, out, data, hole - data, methods);
    if (!copied) return fail(std::move(copied.error()));
    if (*copied < hole - data) {
      end = data + *copied;
      break;
    }
    offset = hole;
  }
  // The size makes the hole at the end, if any.
  if (ftruncate(out, end) != 0) return fail(os_error_text(errno));
  return {};
}

// Copies the open source onto the open destination and sets the mode when
// `set_mode` (the destination existed before, or the umask took bits away).
Result<void> copy_open_file(int in, const struct stat& st, UniqueFd out, bool set_mode,
                            CopyMethods methods) {
  if (auto copied = copy_bytes(in, out.get(), st.st_size, methods); !copied) return copied;
  if (set_mode && fchmod(out.get(), st.st_mode & 07777) != 0) return fail(os_error_text(errno));
  if (const int err = out.close_now(); err != 0) return fail(os_error_text(err));
  return {};
}

// Whether a file created with `mode` ends up with other bits than `mode`.
bool umask_changes(mode_t mode) {
  const auto mask = current_umask();
  return !mask || (mode & ~*mask) != mode;
}

Result<EntryType> type_by(int (*stat_fn)(const char*, struct stat*),
                          const std::filesystem::path& path) {
  if (contains_nul(path.native())) return fail(path_error(path.native(), EINVAL));
  struct stat st {};
  if (stat_fn(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryType::kMissing;
    return fail(path_error(path.native(), errno));
  }
  return type_of_mode(st.st_mode);
}

// --- Removal -------------------------------------------------------------

// Unlinks the non-folder `name` in `dir_fd`; a folder found there instead
// (swapped in meanwhile) is reported as EISDIR for the caller to descend.
int unlink_entry(int dir_fd, const char* name) {
  if (unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return 0;
  return errno;
}

// Opens the folder `name` in `dir_fd` for removal. A link or file found
// there instead (swapped in meanwhile) is unlinked and nullptr returned with
// errno 0; a vanished entry gives nullptr with errno 0 too.
DirHandle open_for_removal(int dir_fd, const char* name, int& err) {
  err = 0;
  DirHandle dir = open_dir_stream(dir_fd, name, false);
  if (dir) return dir;
  const int open_err = errno;
  if (open_err == ENOENT) return nullptr;
  if (open_err == ELOOP || open_err == ENOTDIR) {
    err = unlink_entry(dir_fd, name);
    return nullptr;
  }
  err = open_err;
  return nullptr;
}

// Removes the folder `name` in `parent_fd` with everything below it, with an
// explicit stack of open folders instead of recursion; returns 0 or errno.
int remove_dir_tree(int parent_fd, const std::string& name) {
  struct Frame {
    DirHandle dir;
    std::string name;
  };
  std::vector<Frame> stack;
  int err = 0;
  DirHandle first = open_for_removal(parent_fd, name.c_str(), err);
  if (!first) return err;
  stack.push_back(Frame{std::move(first), name});
  while (!stack.empty()) {
    const int dir_fd = dirfd(stack.back().dir.get());
    errno = 0;
    const dirent* raw = readdir(stack.back().dir.get());
    if (raw == nullptr) {
      if (errno != 0) return errno;
      const std::string done = std::move(stack.back().name);
      stack.pop_back();
      const int holder = stack.empty() ? parent_fd : dirfd(stack.back().dir.get());
      if (unlinkat(holder, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
      continue;
    }
    if (is_dot_name(raw->d_name)) continue;
    bool descend = raw->d_type == DT_DIR;
    if (!descend) {
      const int unlinked = unlink_entry(dir_fd, raw->d_name);
      if (unlinked == EISDIR) {
        descend = true;
      } else if (unlinked != 0) {
        return unlinked;
      }
    }
    if (!descend) continue;
    DirHandle child = open_for_removal(dir_fd, raw->d_name, err);
    if (!child) {
      if (err != 0) return err;
      continue;
    }
    stack.push_back(Frame{std::move(child), raw->d_name});
  }
  return 0;
}

// A folder still to be removed: its name inside an open parent folder.
struct PendingDir {
  std::shared_ptr<UniqueFd> parent;
  std::string name;
};

// Removes the folder `name` in `parent` on the work pool: the first levels
// are opened here, their files unlinked and their sub-folders handed out one
// per task, then the opened levels are removed bottom-up. Returns 0 or errno.
int remove_dir_parallel(std::shared_ptr<UniqueFd> parent, const std::string& name) {
  const std::size_t enough = work_pool_size() * 4;
  std::vector<PendingDir> opened;  // parents before children
  std::vector<PendingDir> frontier{PendingDir{std::move(parent), name}};
  for (int level = 0; level < 3 && !frontier.empty() && frontier.size() < enough; ++level) {
    std::vector<PendingDir> next;
    for (PendingDir& pending : frontier) {
      int err = 0;
      DirHandle dir = open_for_removal(pending.parent->get(), pending.name.c_str(), err);
      if (!dir) {
        if (err != 0) return err;
        continue;
      }
      auto dir_fd = std::make_shared<UniqueFd>(dup(dirfd(dir.get())));
      if (!dir_fd->valid()) return errno;
      for (;;) {
        errno = 0;
        const dirent* raw = readdir(dir.get());
        if (raw == nullptr) {
          if (errno != 0) return errno;
          break;
        }
        if (is_dot_name(raw->d_name)) continue;
        bool is_dir = raw->d_type == DT_DIR;
        if (!is_dir) {
          const int unlinked = unlink_entry(dir_fd->get(), raw->d_name);
          if (unlinked == EISDIR) {
            is_dir = true;
          } else if (unlinked != 0) {
            return unlinked;
          }
        }
        if (is_dir) next.push_back(PendingDir{dir_fd, raw->d_name});
      }
      opened.push_back(std::move(pending));
    }
    frontier = std::move(next);
  }

  std::mutex error_mutex;
  std::size_t first_index = frontier.size();
  int first_error = 0;
  run_indexed(frontier.size(), [&](std::size_t i) {
    const int err = remove_dir_tree(frontier[i].parent->get(), frontier[i].name);
    if (err == 0) return true;
    std::lock_guard lock(error_mutex);
    if (i < first_index) first_index = i, first_error = err;
    return false;
  });
  if (first_error != 0) return first_error;
  frontier.clear();
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
    if (unlinkat(it->parent->get(), it->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

std::string_view WalkEntry::name() const {
  std::string_view view = path;
  const auto slash = view.rfind('/');
  return slash == std::string_view::npos ? view : view.substr(slash + 1);
}

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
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
  if (contains_nul(root_text)) return fail(path_error(root_text, EINVAL));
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
  return walker.walk(root_text);
}

Result<EntryType> entry_type(const std::filesystem::path& path) {
  return type_by(::lstat, path);
}

Result<EntryType> entry_type_followed(const std::filesystem::path& path) {
  return type_by(::stat, path);
}

Result<void> copy_file_data(int in, int out, off_t size) {
  std::atomic<bool> clone_refused{false}, range_refused{false};
  return copy_bytes(in, out, size, CopyMethods{clone_refused, range_refused});
}

Result<void> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (contains_nul(from.native()) || contains_nul(to.native())) return fail(os_error_text(EINVAL));
  // O_NONBLOCK: a FIFO must not make the open wait for a writer; it is refused below.
  UniqueFd in(retry_openat(AT_FDCWD, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!in) return fail(os_error_text(errno));
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("不是普通文件");

  const mode_t mode = st.st_mode & 07777;
  bool set_mode = umask_changes(mode);
  UniqueFd out(retry_openat(AT_FDCWD, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
  if (!out && errno == EEXIST) {
    out.reset(retry_openat(AT_FDCWD, to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
    set_mode = true;
  }
  if (!out) return fail(os_error_text(errno));
  std::atomic<bool> clone_refused{false}, range_refused{false};
  return copy_open_file(in.get(), st, std::move(out), set_mode,
                        CopyMethods{clone_refused, range_refused});
}

TreeFileCopier::TreeFileCopier(int from_root_fd, int to_root_fd)
    : from_root_fd_(from_root_fd), to_root_fd_(to_root_fd) {}

std::expected<TreeFileCopier::Folders, TreeFileCopier::Failure> TreeFileCopier::open_folders(
    std::string_view parent) {
  // The destination's folder first, as a loop that makes each file's parent
  // right before copying it would fail there first.
  auto to = open_dir_beneath(to_root_fd_, parent, true);
  if (!to) return std::unexpected(Failure{Stage::kFolder, Error(os_error_text(to.error()))});
  auto from = open_dir_beneath(from_root_fd_, parent, false);
  if (!from) return std::unexpected(Failure{Stage::kFile, Error(os_error_text(from.error()))});
  return Folders{std::move(*from), std::move(*to)};
}

std::expected<void, TreeFileCopier::Failure> TreeFileCopier::copy_in(const Folders& folders,
                                                                     std::string_view leaf) {
  auto file_failure = [](int err) {
    return std::unexpected(Failure{Stage::kFile, Error(os_error_text(err))});
  };
  if (contains_nul(leaf) || leaf.find('/') != std::string_view::npos) return file_failure(EINVAL);
  const std::string name(leaf);
  UniqueFd in(retry_openat(folders.from.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!in) return file_failure(errno);
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return file_failure(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(Failure{Stage::kFile, Error("不是普通文件")});

  // A fresh tree is the common case: create exclusively, and the mode given
  // to the creation is the file's mode unless the umask takes bits away.
  const mode_t mode = st.st_mode & 07777;
  bool set_mode = umask_changes(mode);
  UniqueFd out(
      retry_openat(folders.to.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
  if (!out && errno == EEXIST) {
    // O_NOFOLLOW: a link there fails with ELOOP instead of being written through.
    out.reset(retry_openat(folders.to.get(), name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW));
    set_mode = true;
  }
  if (!out) return file_failure(errno);
  auto copied = copy_open_file(in.get(), st, std::move(out), set_mode,
                               CopyMethods{clone_refused_, range_refused_});
  if (!copied) return std::unexpected(Failure{Stage::kFile, std::move(copied.error())});
  return {};
}

std::expected<void, TreeFileCopier::Failure> TreeFileCopier::copy(std::string_view key) {
  const KeySplit split = split_key(key);
  auto folders = open_folders(split.parent);
  if (!folders) return std::unexpected(std::move(folders.error()));
  return copy_in(*folders, split.leaf);
}

Result<std::optional<UniqueFd>> open_regular_for_reading(const std::filesystem::path& path) {
  if (contains_nul(path.native())) return fail(os_error_text(EINVAL));
  // O_NONBLOCK: a FIFO must not make the open wait for a writer; it is refused below.
  UniqueFd fd(retry_openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    // A socket cannot be opened at all.
    if (errno == ENXIO) return fail("不是普通文件");
    return fail(os_error_text(errno));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("不是普通文件");
  return std::optional<UniqueFd>(std::move(fd));
}

Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<unsigned char> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t n =
        ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::filesystem::path> resolve_links(const std::filesystem::path& path) {
  if (contains_nul(path.native())) return fail(os_error_text(EINVAL));
  std::vector<std::string> names;
  int links = 0;
  // Appends the names of `text` to `names`, following each link as it comes.
  std::function<Result<void>(const std::string&)> append =
      [&](const std::string& text) -> Result<void> {
    if (text.starts_with('/')) names.clear();
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      const std::string name = text.substr(start, end - start);
      start = end + 1;
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (!names.empty()) names.pop_back();
        continue;
      }
      names.push_back(name);
      std::string so_far;
      for (const std::string& n : names) so_far += "/" + n;
      struct stat st {};
      if (::lstat(so_far.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      if (++links > 100) return fail(os_error_text(ELOOP));
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(so_far.c_str(), target.data(), target.size());
      if (n < 0) return fail(os_error_text(errno));
      target.resize(static_cast<std::size_t>(n));
      names.pop_back();
      if (auto followed = append(target); !followed) return followed;
    }
    return {};
  };
  std::string start;
  if (!path.is_absolute()) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(ec.message());
    start = cwd.native();
  }
  if (auto appended = append(start); !appended) return fail(appended.error());
  if (auto appended = append(path.native()); !appended) return fail(appended.error());
  std::string out;
  for (const std::string& n : names) out += "/" + n;
  return std::filesystem::path(out.empty() ? "/" : out);
}

Result<void> make_directories(const std::filesystem::path& path) {
  if (contains_nul(path.native())) return fail(os_error_text(EINVAL));
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (contains_nul(path.native())) return fail(os_error_text(EINVAL));
  if (unlink(path.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> create_dir_link(const std::filesystem::path& target,
                             const std::filesystem::path& link) {
  if (contains_nul(target.native()) || contains_nul(link.native())) {
    return fail(os_error_text(EINVAL));
  }
  if (symlink(target.c_str(), link.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (contains_nul(from.native()) || contains_nul(to.native())) return fail(os_error_text(EINVAL));
  if (rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

Result<void> remove_tree(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (contains_nul(text)) return fail(os_error_text(EINVAL));
  const auto slash = text.rfind('/');
  const std::string parent_text =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : text.substr(0, slash));
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return fail(os_error_text(EINVAL));

  // The path up to the entry is the caller's; from the entry down nothing is
  // looked up by path again.
  auto parent = std::make_shared<UniqueFd>(
      retry_openat(AT_FDCWD, parent_text.c_str(), O_RDONLY | O_DIRECTORY));
  if (!parent->valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(os_error_text(errno));
  }
  struct stat st {};
  if (fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(os_error_text(errno));
  }
  int err = 0;
  if (!S_ISDIR(st.st_mode)) {
    err = unlink_entry(parent->get(), name.c_str());
    if (err == EISDIR) err = remove_dir_parallel(parent, name);
  } else {
    err = remove_dir_parallel(parent, name);
  }
  if (err != 0) return fail(os_error_text(err));
  return {};
}

}  // namespace korvale
