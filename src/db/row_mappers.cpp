/*
 * Turns one stepped SQLite result row into a store record, failing the record on the first column
 * that is missing or holds another storage type. Each mapper wraps the caller's statement, which
 * must already sit on a row, in a Row that finds columns by name through a scan of the column
 * names, or reads them by position. KORVALE_READ returns any read error straight out of the
 * mapper. Provider catalogues parse leniently, role permissions strictly, and a project's
 * availability comes from the filesystem rather than the row.
 */
#include "db/row_mappers.h"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace korvale {
namespace {

// Names a storage class for error messages; any unlisted code, SQLITE_NULL included, reads as
// "Null".
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Typed access to one result row, by column name or by position. A column of
// another type than the field's is a row error, never a silent conversion.
class Row {
 public:
  // Borrows the statement without stepping or finalizing it, so reads are valid only while the
  // caller keeps it on the current row.
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

  // Exact, case-sensitive match; when a result repeats a name, the leftmost column wins.
  Result<int> index(std::string_view name) const {
    int count = sqlite3_column_count(statement_);
    for (int i = 0; i < count; ++i) {
      const char* column = sqlite3_column_name(statement_, i);
      if (column != nullptr && name == column) return i;
    }
    return fail(fmt::format("Invalid column name: {}", name));
  }

  // Only TEXT storage is accepted, so an INTEGER column is never turned into digits. The length is
  // taken after sqlite3_column_text, so embedded NUL bytes are kept.
  Result<std::string> text_at(int i) const {
    int type = sqlite3_column_type(statement_, i);
    if (type != SQLITE_TEXT) return wrong_type(i, type);
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, i));
    return std::string(data != nullptr ? data : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(statement_, i)));
  }

  // NULL gives an empty optional; every other non-text type still fails through text_at.
  Result<std::optional<std::string>> optional_text_at(int i) const {
    if (sqlite3_column_type(statement_, i) == SQLITE_NULL) return std::optional<std::string>();
    auto text = text_at(i);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  }

  // Only INTEGER storage passes; a REAL such as 3.0 fails rather than being truncated.
  Result<std::int64_t> integer_at(int i) const {
    int type = sqlite3_column_type(statement_, i);
    if (type != SQLITE_INTEGER) return wrong_type(i, type);
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_, i));
  }

  Result<std::string> text(std::string_view name) const { return by_name(name, &Row::text_at); }
  Result<std::optional<std::string>> optional_text(std::string_view name) const {
    return by_name(name, &Row::optional_text_at);
  }
  Result<std::int64_t> integer(std::string_view name) const {
    return by_name(name, &Row::integer_at);
  }

 private:
  // Resolves the name, then calls the positional reader through a member pointer, so a missing
  // column and a wrong type come back through the same Result.
  template <class Read>
  auto by_name(std::string_view name, Read read) const -> decltype((this->*read)(0)) {
    auto i = index(name);
    if (!i) return std::unexpected(i.error());
    return (this->*read)(*i);
  }

  // For example, an integer stored where text is expected gives "Invalid column type Integer at
  // index: 2, name: name".
  std::unexpected<Error> wrong_type(int i, int type) const {
    const char* name = sqlite3_column_name(statement_, i);
    return fail(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), i,
                            name != nullptr ? name : ""));
  }

  sqlite3_stmt* statement_;
};

// Assigns a column read to `field`, or returns its error from the mapper.
#define KORVALE_READ(field, expression)                  \
  do {                                                   \
    auto value_ = (expression);                          \
    if (!value_) return std::unexpected(value_.error()); \
    field = std::move(*value_);                          \
  } while (false)

// Any filesystem error counts as "not a directory" rather than failing the row.
bool is_existing_directory(const std::string& path) {
  std::error_code error;
  bool directory = std::filesystem::is_directory(std::filesystem::path(path), error);
  return !error && directory;
}

}  // namespace

// Every column except models_json is strict; when the catalogue does not parse, out.models stays
// as a default-constructed Provider has it.
Result<Provider> row_to_provider(sqlite3_stmt* statement) {
  Row row(statement);
  Provider out;
  KORVALE_READ(out.id, row.text("id"));
  KORVALE_READ(out.name, row.text("name"));
  KORVALE_READ(out.protocol, row.text("protocol"));
  KORVALE_READ(out.base_url, row.text("base_url"));
  KORVALE_READ(out.auth_type, row.text("auth_type"));
  KORVALE_READ(out.default_model, row.text("default_model"));
  KORVALE_READ(out.max_tokens, row.integer("max_tokens"));
  KORVALE_READ(out.model_catalog_url, row.text("model_catalog_url"));
  std::string models_text;
  KORVALE_READ(models_text, row.text("models_json"));
  // A catalogue that no longer parses only costs the user a new fetch.
  if (auto models = model_infos_from_text(models_text)) out.models = std::move(*models);
  KORVALE_READ(out.models_fetched_at, row.optional_text("models_fetched_at"));
  KORVALE_READ(out.default_effort, row.text("default_effort"));
  KORVALE_READ(out.created_at, row.text("created_at"));
  KORVALE_READ(out.updated_at, row.text("updated_at"));
  return out;
}

// permissions_json is read and parsed before any other column, so its error is the one reported.
// The error gives the column's index and the parser's message, e.g. "Conversion error from type
// Text at index: 6, ...".
Result<Role> row_to_role(sqlite3_stmt* statement) {
  Row row(statement);
  Role out;
  auto permissions_index = row.index("permissions_json");
  if (!permissions_index) return std::unexpected(permissions_index.error());
  std::string permissions_text;
  KORVALE_READ(permissions_text, row.text_at(*permissions_index));
  auto permissions = role_permissions_from_text(permissions_text);
  if (!permissions) {
    return fail(fmt::format("Conversion error from type Text at index: {}, {}", *permissions_index,
                            permissions.error().message()));
  }
  out.permissions = std::move(*permissions);
  KORVALE_READ(out.id, row.text("id"));
  KORVALE_READ(out.name, row.text("name"));
  KORVALE_READ(out.description, row.text("description"));
  KORVALE_READ(out.provider_id, row.optional_text("provider_id"));
  KORVALE_READ(out.prompt, row.text("prompt"));
  KORVALE_READ(out.version, row.integer("version"));
  KORVALE_READ(out.created_at, row.text("created_at"));
  KORVALE_READ(out.updated_at, row.text("updated_at"));
  return out;
}

Result<Project> row_to_project(sqlite3_stmt* statement) {
  Row row(statement);
  Project out;
  KORVALE_READ(out.path, row.text("path"));
  // Checked each time a row is mapped, so the same row can map differently as the folder appears
  // or disappears.
  out.available = is_existing_directory(out.path);
  KORVALE_READ(out.id, row.text("id"));
  KORVALE_READ(out.name, row.text("name"));
  KORVALE_READ(out.stack, row.text("stack"));
  // Any non-zero stored value maps to true.
  std::int64_t git = 0;
  KORVALE_READ(git, row.integer("git"));
  out.git = git != 0;
  KORVALE_READ(out.created_at, row.text("created_at"));
  return out;
}

Result<Task> row_to_task(sqlite3_stmt* statement) {
  Row row(statement);
  Task out;
  KORVALE_READ(out.id, row.text("id"));
  KORVALE_READ(out.title, row.text("title"));
  KORVALE_READ(out.description, row.text("description"));
  KORVALE_READ(out.project_id, row.text("project_id"));
  KORVALE_READ(out.role_id, row.text("role_id"));
  KORVALE_READ(out.role_version, row.integer("role_version"));
  KORVALE_READ(out.provider_id, row.text("provider_id"));
  KORVALE_READ(out.model, row.text("model"));
  KORVALE_READ(out.effort, row.text("effort"));
  KORVALE_READ(out.status, row.text("status"));
  KORVALE_READ(out.workspace_mode, row.text("workspace_mode"));
  KORVALE_READ(out.workspace_path, row.optional_text("workspace_path"));
  KORVALE_READ(out.created_at, row.text("created_at"));
  KORVALE_READ(out.updated_at, row.text("updated_at"));
  KORVALE_READ(out.completed_at, row.optional_text("completed_at"));
  return out;
}

Result<Approval> row_to_approval(sqlite3_stmt* statement) {
  Row row(statement);
  Approval out;
  KORVALE_READ(out.id, row.text("id"));
  KORVALE_READ(out.task_id, row.text("task_id"));
  KORVALE_READ(out.title, row.text("title"));
  KORVALE_READ(out.operation, row.text("operation"));
  KORVALE_READ(out.risk, row.text("risk"));
  KORVALE_READ(out.impact, row.text("impact"));
  KORVALE_READ(out.status, row.text("status"));
  KORVALE_READ(out.created_at, row.text("created_at"));
  KORVALE_READ(out.resolved_at, row.optional_text("resolved_at"));
  return out;
}

// Reads by position, so the query must select exactly id, task_id, kind, message, detail and
// created_at, in that order. A reordered list fails the type check or silently swaps text fields.
Result<RunEvent> row_to_run_event(sqlite3_stmt* statement) {
  Row row(statement);
  RunEvent out;
  KORVALE_READ(out.id, row.text_at(0));
  KORVALE_READ(out.task_id, row.text_at(1));
  KORVALE_READ(out.kind, row.text_at(2));
  KORVALE_READ(out.message, row.text_at(3));
  KORVALE_READ(out.detail, row.optional_text_at(4));
  KORVALE_READ(out.created_at, row.text_at(5));
  return out;
}

// Positional too: index 1 must hold the INTEGER version, and reordering the text columns would go
// unnoticed.
Result<RoleVersion> row_to_role_version(sqlite3_stmt* statement) {
  Row row(statement);
  RoleVersion out;
  KORVALE_READ(out.role_id, row.text_at(0));
  KORVALE_READ(out.version, row.integer_at(1));
  KORVALE_READ(out.prompt, row.text_at(2));
  KORVALE_READ(out.note, row.optional_text_at(3));
  KORVALE_READ(out.created_at, row.text_at(4));
  return out;
}

// Reads only column 0; `name` appears only in the error text.
Result<std::string> row_to_text(sqlite3_stmt* row, std::string_view name) {
  if (sqlite3_column_type(row, 0) != SQLITE_TEXT) {
    return fail(fmt::format("Invalid column type at index: 0, name: {}", name));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
  return std::string(data, sqlite3_column_bytes(row, 0));
}

}  // namespace korvale
