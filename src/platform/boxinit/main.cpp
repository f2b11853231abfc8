// korvale-boxinit: the last step of a box, run by bwrap inside it.
//
//   korvale-boxinit [--write FOLDER | --layer FOLDER]... -- PROGRAM ARG0 [ARG]...
//
// Still holding the rights bwrap gave it in the box's user namespace, it lays
// a private writable layer (overlayfs over a tmpfs, gone when the box ends)
// over each --layer folder. Then, as the box's first process, it starts the
// command and ends when the command does, which ends everything else in the
// box, saying on standard error which layered folders it changed, since
// those changes end with the box. The command enters a user namespace of its own that maps the
// user's real ids back, so it runs as the user and not as the namespace's root; gives up every
// capability, the bounding set too, and the right to gain new privileges; may write only below the
// --write folders, the layers and the devices (Landlock); keeps no descriptor above standard error;
// and runs PROGRAM with the arguments that follow it.

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/box.h"
#include "platform/landlock.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& step, int err) {
  std::fprintf(stderr, "korvale-boxinit: %s: %s\n", step.c_str(), std::strerror(err));
  std::_Exit(127);
}

// The id outside that the box's user namespace maps its root to, from a
// "0 <outside> 1" line of /proc/self/uid_map or gid_map.
unsigned long outside_id(const char* map_file) {
  std::ifstream in(map_file);
  unsigned long inside = 0, outside = 0, count = 0;
  while (in >> inside >> outside >> count) {
    if (inside == 0) return outside;
  }
  die(map_file, ENOENT);
}

void write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) die(path, errno);
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die(path, errno);
  ::close(fd);
}

// An overlayfs option value: the separators it knows are escaped.
std::string escaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' || c == ',' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// A folder with a private layer laid over it, and its upper folder (open),
// where what the command changes ends up.
struct Layer {
  fs::path folder;
  int upper = -1;
};

// Lays a private layer over each folder, its changes kept in a tmpfs that is
// then detached, so nothing in the box can reach it but through the folders.
// A folder whose layer the kernel refuses stays as it is: read-only. The
// layers are mounted with `userxattr`: in a user namespace the kernel cannot
// set the trusted attributes that removing or renaming a lower folder needs.
std::vector<Layer> lay_layers(const std::vector<fs::path>& folders) {
  std::vector<Layer> laid;
  if (folders.empty()) return laid;
  // /run is the box's own tmpfs; /tmp may be a folder kept on disk.
  char base_name[] = "/run/.korvale-layers-XXXXXX";
  if (::mkdtemp(base_name) == nullptr) die("mkdtemp", errno);
  const fs::path base = base_name;
  if (::mount("tmpfs", base.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
    die("mount tmpfs", errno);
  }
  int index = 0;
  for (const fs::path& folder : folders) {
    const fs::path upper = base / ("u" + std::to_string(index));
    const fs::path work = base / ("w" + std::to_string(index));
    ++index;
    if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0) {
      die("mkdir", errno);
    }
    const std::string options = "lowerdir=" + escaped(folder.string()) +
                                ",upperdir=" + escaped(upper.string()) +
                                ",workdir=" + escaped(work.string()) + ",userxattr";
    if (::mount("overlay", folder.c_str(), "overlay", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      laid.push_back({folder, ::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)});
    }
  }
  if (::umount2(base.c_str(), MNT_DETACH) != 0) die("umount", errno);
  ::rmdir(base.c_str());
  return laid;
}

// True when the folder open at `fd` holds anything.
bool holds_anything(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Maps the user's real ids into a new user namespace and leaves the box's.
void become_the_user() {
  const unsigned long uid = outside_id("/proc/self/uid_map");
  const unsigned long gid = outside_id("/proc/self/gid_map");
  if (::unshare(CLONE_NEWUSER) != 0) die("unshare", errno);
  write_file("/proc/self/setgroups", "deny");
  write_file("/proc/self/uid_map", std::to_string(uid) + " 0 1\n");
  write_file("/proc/self/gid_map", std::to_string(gid) + " 0 1\n");
}

// Gives up every capability for good: bounding, ambient, inheritable,
// permitted and effective sets, and root's special treatment on exec.
void drop_capabilities() {
  int last = CAP_LAST_CAP;
  if (std::ifstream in("/proc/sys/kernel/cap_last_cap"); in) in >> last;
  for (int cap = 0; cap <= last; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) die("capbset", errno);
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    die("ambient", errno);
  }
  // SECBIT_NOROOT, SECBIT_NO_SETUID_FIXUP, SECBIT_KEEP_CAPS off, each locked.
  constexpr unsigned long kSecureBits = 0x01 | 0x02 | 0x04 | 0x08 | 0x20;
  if (::prctl(PR_SET_SECUREBITS, kSecureBits, 0, 0, 0) != 0) die("securebits", errno);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) die("capset", errno);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> writable;
  std::vector<fs::path> layers;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string_view arg = argv[first];
    if (arg == "--") {
      ++first;
      break;
    }
    if (first + 1 >= argc) die(std::string(arg), EINVAL);
    if (arg == "--write") {
      writable.emplace_back(argv[++first]);
    } else if (arg == "--layer") {
      layers.emplace_back(argv[++first]);
    } else {
      die(std::string(arg), EINVAL);
    }
  }
  if (first + 1 >= argc) die("command", EINVAL);

  // bwrap left the working folder; keep its path through the mounts.
  const fs::path working_dir = fs::current_path();
  const std::vector<Layer> laid = lay_layers(layers);
  for (const Layer& layer : laid) writable.push_back(layer.folder);

  // This process is the box's first: when it ends, the kernel ends
  // everything else in the box before its parent learns of it. So it runs the
  // command as a child, reaps what is left to it, and ends with the command.
  const pid_t command = ::fork();
  if (command < 0) die("fork", errno);
  if (command == 0) {
    if (::chdir(working_dir.c_str()) != 0) die("chdir", errno);
    become_the_user();
    auto confinement = korvale::WriteConfinement::create(writable);
    if (!confinement) die("landlock", EPERM);
    if (const int err = korvale::restrict_self(confinement->fd()); err != 0) die("landlock", err);
    drop_capabilities();
    ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0);
    ::execv(argv[first], argv + first + 1);
    die(argv[first], errno);
  }
  // The command's output ends with the command, not with this process; the
  // report on the layers goes to a copy of standard error kept for it.
  const int report = laid.empty() ? -1 : ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
  }
  for (;;) {
    int status = 0;
    const pid_t ended = ::wait(&status);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) std::_Exit(127);
    if (ended != command) continue;
    for (const Layer& layer : laid) {
      if (report < 0 || !holds_anything(layer.upper)) continue;
      const std::string line =
          std::string(korvale::kDiscardedLayerMark) + layer.folder.string() + "\n";
      [[maybe_unused]] const auto written = ::write(report, line.data(), line.size());
    }
    if (WIFEXITED(status)) std::_Exit(WEXITSTATUS(status));
    std::_Exit(128 + WTERMSIG(status));
  }
}
