#include "app/glib_log.h"

#include <glib.h>

#include <string>
#include <string_view>

#include "lib/logger.h"

namespace korvale::app {
namespace {

LogLevel level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return LogLevel::Error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return LogLevel::Warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return LogLevel::Info;
  return LogLevel::Debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                              gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const GLogField& field = fields[i];
    if (field.value == nullptr) continue;
    const auto* text = static_cast<const char*>(field.value);
    // A length of -1 marks a NUL-terminated text; any other length counts bytes.
    std::string_view value = field.length < 0
                                 ? std::string_view(text)
                                 : std::string_view(text, static_cast<std::size_t>(field.length));
    if (std::string_view(field.key) == "GLIB_DOMAIN") {
      domain = value;
    } else if (std::string_view(field.key) == "MESSAGE") {
      message = value;
    }
  }
  // The domain names the library that spoke ("Gtk", "GLib-GObject"), the
  // nearest thing to a module path such a record has.
  log_record(level_of(flags), domain.empty() ? std::string_view("glib") : domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log_to_logger() {
  g_log_set_writer_func(write_record, nullptr, nullptr);
}

}  // namespace korvale::app
