#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace korvale {
namespace {

// An environment path counts only when it is set, non-empty and absolute; the XDG
// rules say a relative value is invalid and must be ignored.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> find_home() {
  if (auto home = absolute_env("HOME")) return home;
  // Without $HOME (a service or a stripped environment) the password database
  // still knows the home folder.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  std::filesystem::path path(found->pw_dir);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

Result<std::filesystem::path> base_dir(const char* variable, const char* home_relative) {
  if (auto base = absolute_env(variable)) return *base;
  if (auto home = find_home()) return *home / home_relative;
  return fail("unknown path");
}

}  // namespace

Result<std::filesystem::path> data_dir() {
  auto base = base_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / kAppIdentifier;
}

Result<std::filesystem::path> log_dir() {
  auto base = base_dir("XDG_STATE_HOME", ".local/state");
  if (!base) return base;
  return *base / kAppIdentifier / "logs";
}

Result<std::filesystem::path> home_dir() {
  if (auto home = find_home()) return *home;
  return fail("unknown path");
}

Result<std::filesystem::path> cache_home() {
  return base_dir("XDG_CACHE_HOME", ".cache");
}

Result<std::filesystem::path> config_home() {
  return base_dir("XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> keyring_dir() {
  auto base = base_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / "keyrings";
}

Result<std::filesystem::path> webview_profile_dir() {
  auto base = cache_home();
  if (!base) return base;
  return *base / kAppIdentifier;
}

}  // namespace korvale
