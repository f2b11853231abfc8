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
// their sockets there (the X server, ICE, tmux, the buses, the agents). A plan
// with temporary folders of its own shows those at /tmp and /var/tmp instead.
constexpr std::array<const char*, 3> kPrivateFolders = {"/tmp", "/var/tmp", "/run"};

// What below the home holds the user's keys and the credentials of the usual
// tools: hidden, whether files, folders or links to them.
constexpr std::array<const char*, 15> kHomeSecrets = {".ssh",
                                                      ".gnupg",
                                                      ".Xauthority",
                                                      ".ICEauthority",
                                                      ".netrc",
                                                      ".git-credentials",
                                                      ".aws/credentials",
                                                      ".config/gh/hosts.yml",
                                                      ".docker/config.json",
                                                      ".kube/config",
                                                      ".pypirc",
                                                      ".npmrc",
                                                      ".cargo/credentials.toml",
                                                      ".cargo/credentials",
                                                      ".local/share/keyrings"};

// Parts of a variable's name that mark it as a secret (compared in any case).
constexpr std::array<std::string_view, 5> kSecretNameParts = {"KEY", "SECRET", "TOKEN", "PASSWORD",
                                                              "CREDENTIAL"};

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

// Paths through which a command could reach the user's session or secrets:
// the runtime folder, X authority files, the agents' sockets, the keys and
// credential files in the home, config and keyring folders.
std::vector<fs::path> secret_paths() {
  std::vector<fs::path> paths;
  if (auto runtime = variable("XDG_RUNTIME_DIR")) paths.emplace_back(*runtime);
  if (auto xauthority = variable("XAUTHORITY")) paths.emplace_back(*xauthority);
  if (auto agent = variable("SSH_AUTH_SOCK")) paths.emplace_back(*agent);
  for (const char* bus : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
    if (auto address = variable(bus)) add_bus_paths(*address, paths);
  }
  if (auto home = home_dir()) {
    for (const char* name : kHomeSecrets) paths.push_back(*home / name);
  }
  if (auto config = config_home()) paths.push_back(*config / "gh" / "hosts.yml");
  if (auto keyrings = keyring_dir()) paths.push_back(*keyrings);
  return paths;
}

bool has_nul(const fs::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// bwrap from the system's own folders only: one found through PATH is only as
// trusted as every folder before it, and a stand-in that runs its last
// argument unboxed would pass the trial box.
std::optional<fs::path> bwrap_path() {
  static const std::optional<fs::path> path = []() -> std::optional<fs::path> {
    for (const char* candidate : {"/usr/bin/bwrap", "/bin/bwrap"}) {
      if (::access(candidate, X_OK) == 0) return fs::path(candidate);
    }
    return std::nullopt;
  }();
  return path;
}

// The path with every link resolved; none when it does not exist.
std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec || has_nul(real)) return std::nullopt;
  return real;
}

bool within_any(const fs::path& path, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& folder) { return path_within(path, folder); });
}

}  // namespace

bool is_session_variable(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::find(kSessionVariables.begin(), kSessionVariables.end(), name) !=
         kSessionVariables.end();
}

bool is_secret_variable(std::string_view entry) {
  std::string name(entry.substr(0, entry.find('=')));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::any_of(kSecretNameParts.begin(), kSecretNameParts.end(),
                     [&](std::string_view part) { return name.find(part) != std::string::npos; });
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
  for (const auto* list : {&plan.writable, &plan.read_only, &plan.layered, &plan.hidden}) {
    if (std::any_of(list->begin(), list->end(), has_nul)) return fail(os_error_text(EINVAL));
  }
  if (has_nul(working_dir) || has_nul(plan.temp) || has_nul(plan.var_temp)) {
    return fail(os_error_text(EINVAL));
  }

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

  // What is hidden, with its links resolved: a bind at or below one of these
  // is left out, whatever the plan says.
  std::vector<fs::path> secrets;
  std::vector<fs::path> named = secret_paths();
  named.insert(named.end(), plan.hidden.begin(), plan.hidden.end());
  for (const fs::path& path : named) {
    if (!path.is_absolute()) continue;
    if (auto real = real_path(path)) secrets.push_back(*real);
  }
  const auto kept = [&](const fs::path& path) -> std::optional<fs::path> {
    auto real = real_path(path);
    if (!real || within_any(*real, secrets)) return std::nullopt;
    return real;
  };

  for (const char* folder : kPrivateFolders) {
    const std::string_view name = folder;
    const fs::path& own = name == "/tmp"       ? plan.temp
                          : name == "/var/tmp" ? plan.var_temp
                                               : fs::path();
    if (auto real = own.empty() ? std::nullopt : kept(own)) {
      add({"--bind", real->string(), folder});
    } else {
      add({"--perms", "01777", "--tmpfs", folder});
    }
  }
  std::vector<fs::path> writable;
  for (const fs::path& folder : plan.writable) {
    if (auto real = kept(folder)) {
      add({"--bind", real->string(), real->string()});
      writable.push_back(*real);
    }
  }
  std::vector<fs::path> shown = writable;
  std::vector<fs::path> layered;
  for (const fs::path& folder : plan.layered) {
    auto real = kept(folder);
    std::error_code ec;
    if (!real || !fs::is_directory(*real, ec)) continue;
    // Seen again where a private folder hid it; the helper lays the private
    // layer over it.
    add({"--ro-bind", real->string(), real->string()});
    layered.push_back(*real);
    shown.push_back(*real);
  }
  for (const fs::path& path : plan.read_only) {
    if (auto real = kept(path)) add({"--ro-bind", real->string(), real->string()});
  }

  // The hides come last, so that no bind before them shows again what they
  // hide. What lies in a private folder is out of sight already, unless a
  // folder shown there holds it.
  const std::vector<fs::path> replaced(kPrivateFolders.begin(), kPrivateFolders.end());
  std::vector<fs::path> hidden;
  for (const fs::path& path : secrets) {
    if (within_any(path, hidden)) continue;
    if (within_any(path, replaced) && !within_any(path, shown)) continue;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      add({"--tmpfs", path.string()});
    } else {
      add({"--ro-bind", "/dev/null", path.string()});
    }
    hidden.push_back(path);
  }
  // The program's own helper, which may lie below a folder the box hides (a
  // build under /tmp): that one file, at its own path.
  add({"--ro-bind", helper->string(), helper->string()});
  add({"--chdir", working_dir.string(), "--", helper->string()});
  for (const fs::path& folder : writable) add({"--write", folder.string()});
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
