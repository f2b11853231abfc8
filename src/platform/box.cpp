#include "platform/box.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "common/path_within.h"
#include "platform/file_ops.h"
#include "platform/folders.h"
#include "platform/landlock.h"
#include "platform/process.h"

#ifndef KORVALE_INSTALLED_HELPER
#define KORVALE_INSTALLED_HELPER "/usr/local/bin/korvale-boxinit"
#endif

namespace korvale {

namespace {

namespace fs = std::filesystem;

constexpr const char* kHelperName = "korvale-boxinit";

// Folders replaced by an empty private one, writable: other programs keep
// their sockets there (the X server, ICE, tmux, the buses, the agents).
constexpr std::array<const char*, 3> kPrivateFolders = {"/tmp", "/var/tmp", "/run"};

// Variables that lead to the user's session: the display, Wayland, the buses,
// the keyring, the SSH and GPG agents, sound servers, terminal multiplexers.
constexpr std::array<std::string_view, 21> kSessionVariables = {"DISPLAY",
                                                                "XAUTHORITY",
                                                                "WAYLAND_DISPLAY",
                                                                "WAYLAND_SOCKET",
                                                                "DBUS_SESSION_BUS_ADDRESS",
                                                                "DBUS_SYSTEM_BUS_ADDRESS",
                                                                "AT_SPI_BUS_ADDRESS",
                                                                "SSH_AUTH_SOCK",
                                                                "SSH_AGENT_PID",
                                                                "GPG_AGENT_INFO",
                                                                "GNOME_KEYRING_CONTROL",
                                                                "GNOME_KEYRING_PID",
                                                                "XDG_RUNTIME_DIR",
                                                                "SESSION_MANAGER",
                                                                "PULSE_SERVER",
                                                                "PIPEWIRE_REMOTE",
                                                                "TMUX",
                                                                "TMUX_PANE",
                                                                "STY",
                                                                "WINDOWID",
                                                                "KRB5CCNAME"};

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file paths of the unix sockets a D-Bus address list names
// ("unix:path=/run/user/1000/bus;…"); abstract ones need no hiding, the
// network namespace has its own.
void add_bus_paths(const std::string& addresses, std::vector<fs::path>& out) {
  std::size_t start = 0;
  while (start <= addresses.size()) {
    const std::size_t end = std::min(addresses.find(';', start), addresses.size());
    const std::string address = addresses.substr(start, end - start);
    for (std::string key : {"path=", "dir="}) {
      std::size_t at = address.find(key);
      if (at == std::string::npos) continue;
      if (at != 0 && address[at - 1] != ':' && address[at - 1] != ',') continue;
      at += key.size();
      std::string value;
      for (std::size_t i = at; i < address.size() && address[i] != ','; ++i) {
        const int high = i + 2 < address.size() ? hex_digit(address[i + 1]) : -1;
        const int low = high >= 0 ? hex_digit(address[i + 2]) : -1;
        if (address[i] == '%' && low >= 0) {
          value += static_cast<char>(high * 16 + low);
          i += 2;
        } else {
          value += address[i];
        }
      }
      if (!value.empty()) out.emplace_back(value);
    }
    start = end + 1;
  }
}

// Paths outside the private folders through which a command could reach the
// user's session: the runtime folder, X authority files, the agents' sockets.
std::vector<fs::path> session_paths() {
  std::vector<fs::path> paths;
  if (auto runtime = variable("XDG_RUNTIME_DIR")) paths.emplace_back(*runtime);
  if (auto xauthority = variable("XAUTHORITY")) paths.emplace_back(*xauthority);
  if (auto agent = variable("SSH_AUTH_SOCK")) paths.emplace_back(*agent);
  for (const char* bus : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
    if (auto address = variable(bus)) add_bus_paths(*address, paths);
  }
  if (auto home = home_dir()) {
    for (const char* name : {".Xauthority", ".ICEauthority", ".gnupg", ".ssh"}) {
      paths.push_back(*home / name);
    }
  }
  return paths;
}

bool has_nul(const fs::path& path) {
  return path.native().find('\0') != std::string::npos;
}

std::optional<fs::path> find_in_path(std::string_view name) {
  const std::string search = variable("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= search.size()) {
    const std::size_t end = std::min(search.find(':', start), search.size());
    const fs::path candidate = fs::path(search.substr(start, end - start)) / name;
    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> bwrap_path() {
  static const std::optional<fs::path> path = find_in_path("bwrap");
  return path;
}

}  // namespace

bool is_session_variable(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::find(kSessionVariables.begin(), kSessionVariables.end(), name) !=
         kSessionVariables.end();
}

std::optional<fs::path> box_helper_path() {
  static const std::optional<fs::path> path = []() -> std::optional<fs::path> {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      const fs::path beside = self.parent_path() / kHelperName;
      if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
    const fs::path installed = KORVALE_INSTALLED_HELPER;
    if (::access(installed.c_str(), X_OK) == 0) return installed;
    return std::nullopt;
  }();
  return path;
}

Result<std::vector<std::string>> box_command_line(const BoxPlan& plan, const fs::path& working_dir,
                                                  const std::string& command) {
  const auto bwrap = bwrap_path();
  const auto helper = box_helper_path();
  if (!bwrap || !helper) return fail(os_error_text(ENOENT));
  for (const auto* list : {&plan.writable, &plan.read_only, &plan.layered}) {
    if (std::any_of(list->begin(), list->end(), has_nul)) return fail(os_error_text(EINVAL));
  }
  if (has_nul(working_dir)) return fail(os_error_text(EINVAL));

  std::vector<std::string> line = {
      bwrap->string(),
      // A user namespace of its own in which the helper holds the rights to
      // finish the mounts; it gives them all up before the command starts.
      "--unshare-user", "--uid", "0", "--gid", "0", "--cap-add", "ALL", "--unshare-pid",
      "--unshare-ipc", "--unshare-net", "--unshare-uts", "--unshare-cgroup-try",
      // The helper is the box's first process: everything else ends with it.
      "--as-pid-1", "--new-session", "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev",
      "--perms", "01777", "--tmpfs", "/dev/shm", "--proc", "/proc"};
  const auto add = [&line](std::initializer_list<std::string> words) {
    line.insert(line.end(), words);
  };
  std::vector<fs::path> hidden;
  for (const char* folder : kPrivateFolders) {
    add({"--perms", "01777", "--tmpfs", folder});
    hidden.emplace_back(folder);
  }
  for (const fs::path& path : session_paths()) {
    const fs::path normal = path.lexically_normal();
    if (!normal.is_absolute() || has_nul(normal)) continue;
    if (std::any_of(hidden.begin(), hidden.end(),
                    [&](const fs::path& h) { return path_within(normal, h); })) {
      continue;
    }
    std::error_code ec;
    const auto status = fs::symlink_status(normal, ec);
    if (ec || status.type() == fs::file_type::symlink) continue;
    if (status.type() == fs::file_type::directory) {
      add({"--tmpfs", normal.string()});
    } else {
      add({"--ro-bind", "/dev/null", normal.string()});
    }
    hidden.push_back(normal);
  }
  for (const fs::path& folder : plan.writable) add({"--bind", folder.string(), folder.string()});
  std::vector<fs::path> layered;
  for (const fs::path& folder : plan.layered) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    // Seen again where a private folder hid it; the helper lays the private
    // layer over it.
    add({"--ro-bind", folder.string(), folder.string()});
    layered.push_back(folder);
  }
  for (const fs::path& path : plan.read_only) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    add({"--ro-bind", path.string(), path.string()});
  }
  // The helper may lie below a folder the box hides (a build under /tmp).
  add({"--ro-bind", helper->string(), helper->string()});
  add({"--chdir", working_dir.string(), "--", helper->string()});
  for (const fs::path& folder : plan.writable) add({"--write", folder.string()});
  for (const fs::path& folder : layered) add({"--layer", folder.string()});
  for (const char* folder : kPrivateFolders) add({"--write", folder});
  add({"--write", "/dev/shm", "--", "/bin/sh", "sh", "-c", command});
  return line;
}

bool box_available() {
  static const bool available = [] {
    if (!bwrap_path() || !box_helper_path() || landlock_abi() == 0) return false;
    ShellLaunch launch;
    const BoxPlan plan;
    launch.box = &plan;
    auto child = ShellProcess::start("true", "/", launch);
    if (!child) return false;
    auto result = child->wait(std::chrono::seconds(30), {0, 0}, {});
    return result && result->end == ProcessEnd::Exited && result->exit_code == 0;
  }();
  return available;
}

}  // namespace korvale
