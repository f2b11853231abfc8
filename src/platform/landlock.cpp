#include "platform/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/file_ops.h"

// Debian 12's header knows the rights up to ABI 2; the later ones are used
// only when the kernel's ABI says it knows them.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

namespace korvale {

namespace {

constexpr std::uint64_t kWriteRightsAbi1 =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// The rights that a rule on a file (not a folder) may carry.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                      LANDLOCK_ACCESS_FS_IOCTL_DEV;

// What a device may be used for: written to, truncated on open, controlled.
constexpr std::uint64_t kDeviceRights =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV;

// The null device, the controlling terminal and the pseudo-terminals.
constexpr const char* kDevices[] = {"/dev/null", "/dev/tty", "/dev/ptmx", "/dev/pts"};

// The write rights of `abi`: renames and links across folders from ABI 2,
// truncation from ABI 3, device control from ABI 5. Reading and running
// programs are never handled, so they stay free.
std::uint64_t handled_rights(int abi) {
  std::uint64_t rights = kWriteRightsAbi1;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

// Adds a rule allowing `rights` below `path`; a missing path adds nothing.
// Returns 0 or the errno value.
int allow_beneath(int ruleset, const std::filesystem::path& path, std::uint64_t rights) {
  UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!target) return errno == ENOENT ? 0 : errno;
  struct stat info {};
  if (::fstat(target.get(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) rights &= kFileRights;
  if (rights == 0) return 0;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = target.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace

int landlock_abi() {
  static const int abi = [] {
    const long version =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version > 0 ? static_cast<int>(version) : 0;
  }();
  return abi;
}

Result<WriteConfinement> WriteConfinement::create(
    const std::vector<std::filesystem::path>& folders) {
  const int abi = landlock_abi();
  if (abi <= 0) return fail(os_error_text(EOPNOTSUPP));
  const std::uint64_t handled = handled_rights(abi);
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return fail(os_error_text(errno));
  WriteConfinement confinement{UniqueFd(static_cast<int>(fd))};
  for (const auto& folder : folders) {
    if (const int err = allow_beneath(confinement.fd(), folder, handled); err != 0) {
      return fail(os_error_text(err));
    }
  }
  for (const char* device : kDevices) {
    if (const int err = allow_beneath(confinement.fd(), device, handled & kDeviceRights);
        err != 0) {
      return fail(os_error_text(err));
    }
  }
  return confinement;
}

int restrict_self(int ruleset_fd) noexcept {
  // Without this the kernel refuses the ruleset to a process lacking
  // CAP_SYS_ADMIN; it also keeps a set-user-ID program from shedding it.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  return 0;
}

}  // namespace korvale
