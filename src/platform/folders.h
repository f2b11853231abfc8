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

}  // namespace korvale
