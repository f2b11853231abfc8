#pragma once
// The sink through which the core pushes events (name and JSON payload) to the page.

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace korvale {

// True for a non-empty name of letters, digits, "-", "/", ":" and "_" only: the
// names an event may carry to the page.
bool is_valid_event_name(std::string_view name);

// Pushes an event (name and JSON payload) to every page. Copies share one function;
// callable from any thread. Delivery failures, and names with characters other than
// letters, digits, "-", "/", ":" and "_", are dropped silently: nothing is queued.
class EventSink {
 public:
  using Function = std::function<void(std::string_view name, const nlohmann::json& payload)>;

  // A sink that discards every event.
  EventSink() = default;
  explicit EventSink(Function deliver)
      : deliver_(std::make_shared<const Function>(std::move(deliver))) {}

  // Emits one event; never throws.
  void operator()(std::string_view name, const nlohmann::json& payload) const noexcept;

 private:
  std::shared_ptr<const Function> deliver_;
};

}  // namespace korvale
