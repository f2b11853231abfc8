#include "startup/setup.h"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "db/task_store.h"
#include "lib/http_client.h"
#include "lib/logger.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "secrets/credential_store.h"
#include "workspace/task_folder.h"

namespace korvale {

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
  // A task folder whose row is gone (its project was removed while the task
  // was being made, say) is nobody's: it goes with the leftovers. Without the
  // list of tasks every folder stays.
  if (auto task_ids = load_task_ids(*db)) retire_orphaned_task_dirs(dir, *task_ids);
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
    log_error("app_lib::startup", "failed to close the database: " + error_text(closed.error()));
  }
}

}  // namespace korvale
