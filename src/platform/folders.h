#pragma once
// The per-user folders of the application, after the XDG base-directory rules.

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace korvale {

// The application identifier that names every per-user folder.
inline constexpr std::string_view kAppIdentifier = "dev.korvale.zontrel";

// ($XDG_DATA_HOME or ~/.local/share)/dev.korvale.zontrel; fails with "unknown path"
// when neither the variable nor a home folder can be resolved.
[[nodiscard]] Result<std::filesystem::path> data_dir();

// ($XDG_STATE_HOME or ~/.local/state)/dev.korvale.zontrel/logs.
[[nodiscard]] Result<std::filesystem::path> log_dir();

// ($XDG_CACHE_HOME or ~/.cache)/dev.korvale.zontrel, kept by the web view.
[[nodiscard]] Result<std::filesystem::path> webview_profile_dir();

// The user's home folder: $HOME, or the password database's entry.
[[nodiscard]] Result<std::filesystem::path> home_dir();

// $XDG_CACHE_HOME or ~/.cache.
[[nodiscard]] Result<std::filesystem::path> cache_home();

// $XDG_CONFIG_HOME or ~/.config.
[[nodiscard]] Result<std::filesystem::path> config_home();

// ($XDG_DATA_HOME or ~/.local/share)/keyrings, where the desktop keyring keeps
// its files.
[[nodiscard]] Result<std::filesystem::path> keyring_dir();

}  // namespace korvale
