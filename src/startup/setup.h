#pragma once
// The set-up step: from the data folder to a ready `AppState`.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "lib/app_state.h"

namespace korvale {

class CredentialStore;

// The database file in the data folder.
inline constexpr std::string_view kDatabaseFileName = "korvale.sqlite3";
// The lock file that keeps a second process off the data folder.
inline constexpr std::string_view kInstanceLockFileName = "korvale.lock";

// How the refusal a second process gets begins ("另一个 Korvale 进程正在使用数据文件夹
// {dir}，请先关闭它再启动。"), so that a host can tell it from other failures.
inline constexpr std::string_view kDataFolderInUse = "另一个 Korvale 进程正在使用数据文件夹";

struct SetupOptions {
  // The data folder; by default the per-user one (`data_dir()`).
  std::optional<std::filesystem::path> data_dir;
  // Where API tokens live; by default the Secret Service.
  std::shared_ptr<CredentialStore> credentials;
  // Delivers events to the page; by default events are discarded.
  EventSink emit;
};

// Resolves and creates the data folder, locks it against a second process (failing
// with a message naming the folder when one holds it), opens, migrates and repairs
// korvale.sqlite3 there (failing with "无法打开数据库文件 {file}: {cause}"), and
// builds the HTTP client and an empty run registry.
// The lock lives as long as any copy of the returned state.
[[nodiscard]] Result<AppState> setup_app(SetupOptions options = {});

// For a clean exit, right before the process ends: closes the database with
// everything folded into korvale.sqlite3 itself (Database::close_for_exit),
// logging a failure. Store operations started later wait for the end.
void close_for_exit(const AppState& ctx);

}  // namespace korvale
