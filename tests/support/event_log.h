#pragma once
// Records what an event sink was handed, safe to fill from any thread.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvale::testing {

struct SentEvent {
  std::string name;
  nlohmann::json payload;
};

class EventLog {
 public:
  void add(std::string_view name, const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
  }
  std::vector<SentEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;
};

}  // namespace korvale::testing
