#include "lib/event_sink.h"

#include <nlohmann/json.hpp>

namespace korvale {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void EventSink::operator()(std::string_view name, const nlohmann::json& payload) const noexcept {
  if (!deliver_ || !is_valid_event_name(name)) return;
  try {
    (*deliver_)(name, payload);
  } catch (...) {
    // A page that cannot take the event misses it; the core goes on.
  }
}

}  // namespace korvale
