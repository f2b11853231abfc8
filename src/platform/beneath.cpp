#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace korvale {
namespace {

// Set once the kernel (or a seccomp filter) has refused openat2; every later
// lookup then goes component by component straight away.
std::atomic<bool> g_openat2_refused{false};

bool is_refusal(int err) {
  return err == ENOSYS || err == EPERM || err == E2BIG || err == EOPNOTSUPP;
}

// Calls `step(name, last)` for each name of `relative`; stops at the first
// non-zero errno it returns. ".." anywhere and a leading "/" are EXDEV.
template <class Step>
int for_each_name(std::string_view relative, Step&& step) {
  if (contains_nul(relative)) return EINVAL;
  if (!relative.empty() && relative.front() == '/') return EXDEV;
  std::size_t start = 0;
  // Find the last real name first, so `step` knows which one ends the key.
  std::size_t last_begin = std::string_view::npos;
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i == relative.size() || relative[i] == '/') {
      const std::string_view name = relative.substr(start, i - start);
      if (name == "..") return EXDEV;
      if (!name.empty() && name != ".") last_begin = start;
      start = i + 1;
    }
  }
  start = 0;
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i == relative.size() || relative[i] == '/') {
      const std::string_view name = relative.substr(start, i - start);
      if (!name.empty() && name != ".") {
        if (int err = step(std::string(name), start == last_begin); err != 0) return err;
      }
      start = i + 1;
    }
  }
  return 0;
}

int retry_openat(int dir_fd, const std::string& name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// O_DIRECTORY | O_NOFOLLOW on a link fails with ENOTDIR; report it as the
// link it is, as openat2 does.
int link_aware_errno(int dir_fd, const std::string& name, int err) {
  if (err != ENOTDIR) return err;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}

// Opens step by step: each folder on the way with O_DIRECTORY | O_NOFOLLOW,
// the last name with the caller's flags and O_NOFOLLOW. With `replace_links`,
// a link met is not there (ENOENT), and when creating it is removed (only the
// link) and a folder made in its place.
FdResult open_by_components(int root_fd, std::string_view relative, int flags, mode_t mode,
                            bool create_dirs, bool replace_links = false) {
  UniqueFd current;
  auto dir_of = [&] { return current ? current.get() : root_fd; };
  bool opened_last = false;
  const int err = for_each_name(relative, [&](const std::string& name, bool last) -> int {
    if (last && !create_dirs) {
      const int fd = retry_openat(dir_of(), name, flags, mode);
      if (fd < 0) {
        if (!replace_links) return errno;
        const int failure = link_aware_errno(dir_of(), name, errno);
        return failure == ELOOP ? ENOENT : failure;
      }
      current.reset(fd);
      opened_last = true;
      return 0;
    }
    const int dir_flags = O_RDONLY | O_DIRECTORY;
    int fd = retry_openat(dir_of(), name, dir_flags, 0);
    if (fd < 0 && replace_links && link_aware_errno(dir_of(), name, errno) == ELOOP) {
      if (!create_dirs) return ENOENT;
      if (::unlinkat(dir_of(), name.c_str(), 0) != 0 && errno != ENOENT) return errno;
      errno = ENOENT;
    }
    if (fd < 0 && errno == ENOENT && create_dirs) {
      if (::mkdirat(dir_of(), name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
      fd = retry_openat(dir_of(), name, dir_flags, 0);
    }
    if (fd < 0) return link_aware_errno(dir_of(), name, errno);
    current.reset(fd);
    if (last) opened_last = true;
    return 0;
  });
  if (err != 0) return std::unexpected(err);
  if (!opened_last) {
    // An empty key names the root itself.
    const int fd =
        ::openat(root_fd, ".", (create_dirs ? O_RDONLY | O_DIRECTORY : flags) | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    current.reset(fd);
  }
  return current;
}

FdResult try_openat2(int root_fd, std::string_view relative, int flags, mode_t mode,
                     std::uint64_t resolve, bool& refused) {
  refused = false;
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    const int err = errno;
    if (err == EINTR) continue;
    // EAGAIN: a rename raced the ".."-free lookup; the kernel asks for a retry.
    if (err == EAGAIN && attempt < 8) continue;
    if (is_refusal(err)) {
      refused = true;
      g_openat2_refused.store(true, std::memory_order_relaxed);
    }
    return std::unexpected(err);
  }
}

// The per-component lookup of the following variants: no link is followed,
// and one in the way counts as leading out of the root.
FdResult by_components_no_links(int root_fd, std::string_view relative, int flags, mode_t mode) {
  auto opened = open_by_components(root_fd, relative, flags, mode, false);
  if (!opened && opened.error() == ELOOP) return std::unexpected(EXDEV);
  return opened;
}

constexpr std::uint64_t kNoLinks = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
constexpr std::uint64_t kLinksBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// The key's own checks, then openat2 with `resolve`, or `fallback` where the
// kernel refuses openat2. ".." is refused here: RESOLVE_BENEATH would allow
// one that stays inside, and the per-component fallback must behave the same.
FdResult open_checked(int root_fd, std::string_view relative, int flags, mode_t mode,
                      std::uint64_t resolve,
                      FdResult (*fallback)(int, std::string_view, int, mode_t)) {
  if (int err = for_each_name(relative, [](const std::string&, bool) { return 0; }); err != 0) {
    return std::unexpected(err);
  }
  if (!g_openat2_refused.load(std::memory_order_relaxed)) {
    bool refused = false;
    auto opened = try_openat2(root_fd, relative, flags, mode, resolve, refused);
    if (opened || !refused) return opened;
  }
  return fallback(root_fd, relative, flags, mode);
}

}  // namespace

KeySplit split_key(std::string_view relative) {
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  const auto slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {"", relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

FdResult open_root_dir(const std::filesystem::path& root) {
  if (contains_nul(root.native())) return std::unexpected(EINVAL);
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

FdResult open_beneath(int root_fd, std::string_view relative, int flags, mode_t mode) {
  return open_checked(root_fd, relative, flags, mode, kNoLinks, &open_beneath_stepwise);
}

FdResult open_beneath_stepwise(int root_fd, std::string_view relative, int flags, mode_t mode) {
  return open_by_components(root_fd, relative, flags, mode, false);
}

FdResult open_dir_beneath(int root_fd, std::string_view relative, bool create) {
  auto opened = open_beneath(root_fd, relative, O_RDONLY | O_DIRECTORY);
  if (opened || !create || opened.error() != ENOENT) return opened;
  return open_by_components(root_fd, relative, 0, 0, true);
}

FdResult open_beneath_following(int root_fd, std::string_view relative, int flags, mode_t mode) {
  return open_checked(root_fd, relative, flags, mode, kLinksBeneath,
                      &open_beneath_following_stepwise);
}

FdResult open_beneath_following_stepwise(int root_fd, std::string_view relative, int flags,
                                         mode_t mode) {
  return by_components_no_links(root_fd, relative, flags, mode);
}

FdResult open_dir_beneath_replacing_links(int root_fd, std::string_view relative, bool create) {
  return open_by_components(root_fd, relative, O_RDONLY | O_DIRECTORY, 0, create, true);
}

}  // namespace korvale
