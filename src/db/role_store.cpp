/*
 * Reads and saves roles and their prompt history in the `roles` and `role_versions` tables. Reads
 * take the database lock for each query. A save runs `write_role` inside a write transaction while
 * holding the lock, then releases it and reads the role back with `get_role`. A new role starts at
 * version 1 with a history row; an existing role gets a history row and a higher version only when
 * its prompt text changes.
 */
#include "db/role_store.h"

#include "db/ids.h"
#include "db/row_mappers.h"
#include "db/statement.h"

namespace korvale {
namespace {

struct StoredPrompt {
  std::string prompt;
  std::int64_t version = 0;
};

// Needs a TEXT prompt in column 0 and an INTEGER version in column 1; a NULL or any other type in
// either fails. The length comes from `sqlite3_column_bytes`, read after `sqlite3_column_text`, so
// the copy takes exactly the stored bytes.
Result<StoredPrompt> row_to_stored_prompt(sqlite3_stmt* row) {
  if (sqlite3_column_type(row, 0) != SQLITE_TEXT || sqlite3_column_type(row, 1) != SQLITE_INTEGER) {
    return fail("Invalid column type at index: 0, name: prompt");
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
  return StoredPrompt{std::string(data, sqlite3_column_bytes(row, 0)),
                      sqlite3_column_int64(row, 1)};
}

// Steps 2 to 5 of a save inside the open transaction; returns the saved version.
Result<std::int64_t> write_role(sqlite3* db, const Role& role,
                                const std::optional<std::string>& note,
                                const std::string& permissions, const std::string& now) {
  auto stored = sql::query_first(db, "SELECT prompt, version FROM roles WHERE id = ?1", {role.id},
                                 row_to_stored_prompt);
  if (!stored) return std::unexpected(stored.error());
  // No row yet: insert at version 1, using `now` for both the created and updated times. Then
  // record the first history row, with a default note when none is given.
  if (!*stored) {
    auto inserted = sql::execute(
        db,
        "INSERT INTO roles (id, name, description, provider_id, prompt, version, "
        "permissions_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7, ?7)",
        {role.id, role.name, role.description, role.provider_id, role.prompt, permissions, now});
    if (!inserted) return std::unexpected(inserted.error());
    auto versioned = sql::execute(db,
                                  "INSERT INTO role_versions (role_id, version, prompt, note, "
                                  "created_at) VALUES (?1, 1, ?2, ?3, ?4)",
                                  {role.id, role.prompt, note.value_or("初始版本"), now});
    if (!versioned) return std::unexpected(versioned.error());
    return 1;
  }
  // Any byte of difference makes a new version; an unchanged prompt drops the note.
  const bool changed = (*stored)->prompt != role.prompt;
  // Example: stored version 3 with a different prompt gives 4 plus the history row (role, 4,
  // prompt, note). The same prompt keeps 3 and writes no history row, so the note is not stored.
  const std::int64_t version = changed ? (*stored)->version + 1 : (*stored)->version;
  // `created_at` is not in the SET list, so the first save's time is kept.
  auto updated = sql::execute(
      db,
      "UPDATE roles SET name = ?2, description = ?3, provider_id = ?4, prompt = ?5, version = ?6, "
      "permissions_json = ?7, updated_at = ?8 WHERE id = ?1",
      {role.id, role.name, role.description, role.provider_id, role.prompt, version, permissions,
       now});
  if (!updated) return std::unexpected(updated.error());
  if (changed) {
    auto versioned = sql::execute(db,
                                  "INSERT INTO role_versions (role_id, version, prompt, note, "
                                  "created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                                  {role.id, version, role.prompt, note, now});
    if (!versioned) return std::unexpected(versioned.error());
  }
  return version;
}

}  // namespace

Result<Role> get_role(const Database& db, std::string_view id) {
  auto lock = db.lock();
  auto role =
      sql::query_first(lock.handle(), "SELECT * FROM roles WHERE id = ?1", {id}, row_to_role);
  if (!role) return std::unexpected(role.error());
  if (!*role) return fail("角色不存在");
  return std::move(**role);
}

Result<std::vector<Role>> load_roles(const Database& db) {
  auto lock = db.lock();
  return sql::query_all(lock.handle(), "SELECT * FROM roles ORDER BY created_at", {}, row_to_role);
}

Result<std::vector<RoleVersion>> load_role_versions(const Database& db, std::string_view role_id) {
  auto lock = db.lock();
  return sql::query_all(lock.handle(),
                        "SELECT role_id, version, prompt, note, created_at FROM role_versions "
                        "WHERE role_id = ?1 ORDER BY version DESC",
                        {role_id}, row_to_role_version);
}

Result<std::optional<std::string>> load_role_version_prompt(const Database& db,
                                                            std::string_view role_id,
                                                            std::int64_t version) {
  auto lock = db.lock();
  // An empty optional means this role has no such version.
  return sql::query_first(
      lock.handle(), "SELECT prompt FROM role_versions WHERE role_id = ?1 AND version = ?2",
      {role_id, version}, [](sqlite3_stmt* row) { return row_to_text(row, "prompt"); });
}

Result<Role> save_role_versioned(const Database& db, const Role& role,
                                 const std::optional<std::string>& note) {
  std::int64_t version = 0;
  {
    auto lock = db.lock();
    sqlite3* handle = lock.handle();
    // Permissions become text inside the transaction, so a text failure makes the lambda return an
    // error before any row is read or written.
    auto written = sql::in_write_transaction(handle, [&]() -> Result<std::int64_t> {
      auto permissions = role_permissions_to_text(role.permissions);
      if (!permissions) return std::unexpected(permissions.error());
      return write_role(handle, role, note, *permissions, now_rfc3339());
    });
    if (!written) return std::unexpected(written.error());
    version = *written;
  }
  // The scope above has already ended, so the lock is released before `get_role` takes it again.
  auto saved = get_role(db, role.id);
  if (!saved) return std::unexpected(saved.error());
  // The version comes from the write just made and replaces whatever the re-read returned.
  saved->version = version;
  return saved;
}

Result<void> delete_role_row(const Database& db, std::string_view id) {
  auto lock = db.lock();
  // An unknown id matches no row, and no not-found check is made here.
  return sql::execute(lock.handle(), "DELETE FROM roles WHERE id = ?1", {id});
}

}  // namespace korvale
