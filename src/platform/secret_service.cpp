/*
 * Reads, stores and deletes one secret per (service, account) pair through libsecret's synchronous
 * calls. Each public function first checks its attribute strings, then opens its own Secret
 * Service connection with a session, builds a table of the two attributes matched under a fixed
 * schema, and makes one libsecret call. GLib objects, values and errors are held by unique_ptr
 * deleters, so every return path frees them. A failed call goes through classify, which picks the
 * locked, unreachable or general wording.
 */
#include "platform/secret_service.h"

#include <libsecret/secret.h>

#include <memory>

#include "common/text.h"

namespace korvale {
namespace {

// Deleters that let unique_ptr release GLib-owned objects on every path, including early failures.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

constexpr const char kNoAccess[] = "Couldn't access platform secure storage";
constexpr const char kFailure[] = "Platform secure storage failure";

// Built once on first use; the entry with a null name ends the attribute list, and the schema name
// and both attribute names must match for a lookup to find an item stored earlier.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "dev.korvale.zontrel.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

std::string message_of(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

// True only for errors meaning no Secret Service answered: D-Bus could not find, start or reach
// the name's owner, got no reply in time, or the connection closed; every other domain or code
// counts as a general failure.
bool is_unreachable(const GError* error) {
  if (error == nullptr) return false;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        return true;
      default:
        return false;
    }
  }
  return error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED;
}

// Classifies a failed libsecret call, keeping its own text as the innermost cause.
Error classify(const GError* error) {
  Error cause(message_of(error));
  // A locked keyring is tested before reachability; a null error, as after a store that returned
  // FALSE without setting one, falls through to the general wording with "unknown error" as its
  // cause.
  if (error != nullptr && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return std::move(cause).context(std::string(kNoAccess) + ": the keyring is locked");
  }
  if (is_unreachable(error)) {
    return std::move(cause).context(std::string(kNoAccess) +
                                    ": the Secret Service is not reachable");
  }
  return std::move(cause).context(kFailure);
}

// Attribute values travel as D-Bus strings: they must be UTF-8 and cannot hold a NUL,
// which would otherwise cut the name short and address a different item.
Result<void> check_attribute(std::string_view name, std::string_view value) {
  if (!is_valid_utf8(value) || value.find('\0') != std::string_view::npos) {
    return fail(Error("attribute '" + std::string(name) + "' is not valid text").context(kFailure));
  }
  return {};
}

// The default Secret Service with an open session, or the reason none is reachable.
Result<ServicePtr> connect() {
  GError* raw = nullptr;
  // Nothing is cached: each public call connects anew and drops the connection when it returns.
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  if (!service) {
    return fail(Error(message_of(error.get()))
                    .context(std::string(kNoAccess) + ": the Secret Service is not reachable"));
  }
  return service;
}

// The lookup attributes; the table borrows the strings, which outlive each call.
struct Attributes {
  std::string service;
  std::string account;
  HashTablePtr table;

  // The strings are copied into members so the pointers the table holds stay valid; members are
  // destroyed in reverse order, so the table goes before the strings. The table has no destroy
  // functions, so it frees neither the literal keys nor the values.
  Attributes(std::string_view s, std::string_view a)
      : service(s), account(a), table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table.get(), const_cast<char*>("service"), service.data());
    g_hash_table_insert(table.get(), const_cast<char*>("account"), account.data());
  }
};

Result<void> check_attributes(std::string_view service, std::string_view account) {
  // The service is checked first, so when both are bad only the service is reported.
  if (auto ok = check_attribute("service", service); !ok) return ok;
  return check_attribute("account", account);
}

}  // namespace

Result<std::optional<std::string>> secret_service_read(std::string_view service,
                                                       std::string_view account) {
  if (auto ok = check_attributes(service, account); !ok) return fail(ok.error());
  auto connection = connect();
  if (!connection) return fail(connection.error());
  Attributes attributes(service, account);
  GError* raw = nullptr;
  ValuePtr value(secret_service_lookup_sync(connection->get(), schema(), attributes.table.get(),
                                            nullptr, &raw));
  ErrorPtr error(raw);
  // An error takes precedence; with none, a null value means no item matched, which is an empty
  // optional rather than a failure.
  if (error) return fail(classify(error.get()));
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Copies exactly `length` bytes, so a NUL inside the secret survives the read.
  return std::optional<std::string>(std::string(bytes, length));
}

Result<void> secret_service_write(std::string_view service, std::string_view account,
                                  std::string_view secret, std::string_view label) {
  if (auto ok = check_attributes(service, account); !ok) return ok;
  if (auto ok = check_attribute("label", label); !ok) return ok;
  auto connection = connect();
  if (!connection) return fail(connection.error());
  Attributes attributes(service, account);
  // A string_view need not end in NUL, so the label is copied to get a terminated C string.
  std::string label_text(label);
  // The explicit length keeps the secret binary-safe (a NUL byte stays inside it).
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* raw = nullptr;
  gboolean stored = secret_service_store_sync(connection->get(), schema(), attributes.table.get(),
                                              SECRET_COLLECTION_DEFAULT, label_text.c_str(),
                                              value.get(), nullptr, &raw);
  ErrorPtr error(raw);
  // Either a FALSE result or a set error counts as failure; classify copes with a null error.
  if (!stored || error) return fail(classify(error.get()));
  return {};
}

Result<void> secret_service_delete(std::string_view service, std::string_view account) {
  if (auto ok = check_attributes(service, account); !ok) return ok;
  auto connection = connect();
  if (!connection) return fail(connection.error());
  Attributes attributes(service, account);
  GError* raw = nullptr;
  // FALSE without an error means nothing matched, which is what the caller wanted.
  secret_service_clear_sync(connection->get(), schema(), attributes.table.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return fail(classify(error.get()));
  return {};
}

}  // namespace korvale
