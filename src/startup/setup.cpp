#include "startup/setup.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "db/task_store.h"
#include "lib/http_client.h"
#include "lib/logger.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "secrets/credential_store.h"
#include "workspace/task_folder.h"

namespace korvale {

namespace {

constexpr const char* kStartupLogTarget = "app_lib::startup";

// Ids compared without regard to ASCII letter case.
bool same_but_for_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void log_unowned_task_entries(const std::filesystem::path& dir,
                              const std::vector<std::string>& task_ids) {
  for (const std::string& name : unowned_task_entries(dir, task_ids)) {
    std::string message = fmt::format("kept {}: no task in the database names it",
                                      escape_for_log((dir / "tasks" / name).native()));
    for (const std::string& id : task_ids) {
      if (same_but_for_case(id, name)) {
        message += fmt::format(" (task {} differs only in letter case)", escape_for_log(id));
        break;
      }
    }
    log_warn(kStartupLogTarget, message);
  }
}

}  // namespace

Result<AppState> setup_app(SetupOptions options) {
  std::filesystem::path dir;
  if (options.data_dir) {
    dir = *options.data_dir;
  } else {
    auto resolved = data_dir();
    if (!resolved) return fail(resolved.error());
    dir = *resolved;
  }

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());

  // The lock comes before the database: opening it repairs tasks and approvals that
  // look abandoned, which would break the live runs of another process.
  auto lock = InstanceLock::try_acquire(dir / kInstanceLockFileName);
  if (!lock) {
    // One message, cause included: the window shows only the outermost one.
    return fail(fmt::format("无法锁定数据文件夹 {}: {}", dir.string(), error_text(lock.error())));
  }
  if (!lock->has_value()) {
    return fail(fmt::format("{} {}，请先关闭它再启动。", kDataFolderInUse, dir.string()));
  }
  auto instance_lock = std::make_shared<const InstanceLock>(std::move(**lock));

  const std::filesystem::path db_file = dir / kDatabaseFileName;
  auto db = open_database(db_file);
  if (!db) {
    // SQLite's text alone does not say which file it is about.
    return fail(fmt::format("无法打开数据库文件 {}: {}", db_file.string(), error_text(db.error())));
  }
  // A removal killed before it deleted the rows of its tasks renamed their
  // folders away; while a task is open, they are its own again.
  if (auto open_ids = load_open_task_ids(*db)) {
    const RestoredLeftovers leftovers = restore_open_task_leftovers(dir / "tasks", *open_ids);
    for (const auto& folder : leftovers.restored) {
      log_warn(kStartupLogTarget, fmt::format("gave {} its name back: its task was never deleted",
                                              escape_for_log(folder.native())));
    }
    for (const auto& folder : leftovers.kept) {
      log_warn(kStartupLogTarget,
               fmt::format("kept {}: its task was never deleted, but its name is taken",
                           escape_for_log(folder.native())));
    }
  }
  // A folder under tasks/ that no task names is kept as it is: the database
  // may be an older copy or a new one, the folder the user's. The log says
  // where it is.
  if (auto task_ids = load_task_ids(*db)) log_unowned_task_entries(dir, *task_ids);
  // A process killed while deleting a task folder left it renamed; deleting it
  // may take long, so it happens off the start-up path.
  sweep_leftovers_in_background(dir / "tasks");

  std::shared_ptr<HttpClient> http;
  try {
    http = std::make_shared<HttpClient>();
  } catch (const std::exception& e) {
    // The database handle goes out of scope here, closing the connection.
    return fail(e.what());
  }

  std::shared_ptr<CredentialStore> credentials = std::move(options.credentials);
  if (!credentials) credentials = std::make_shared<SecretServiceCredentialStore>();

  return AppState{
      .emit = std::move(options.emit),
      .db = std::move(*db),
      .registry = std::make_shared<RunRegistry>(),
      .data_dir = std::move(dir),
      .http = std::move(http),
      .credentials = std::move(credentials),
      .instance_lock = std::move(instance_lock),
  };
}

void close_for_exit(const AppState& ctx) {
  if (auto closed = ctx.db.close_for_exit(); !closed) {
    log_error(kStartupLogTarget, "failed to close the database: " + error_text(closed.error()));
  }
}

}  // namespace korvale
