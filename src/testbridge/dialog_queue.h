#pragma once
// The bridge's stand-in for the native dialogs: scripted answers taken in
// order, and a record of every request.

#include <deque>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace korvale::testbridge {

class DialogQueue {
 public:
  // Appends answers (true/false for confirmations, a path or null for folders).
  void add_answers(const nlohmann::json& answers);
  // Records a request and takes the next answer; with none left, the answer is
  // null (Cancel / no folder). `kind` is "confirm" or "openFolder".
  nlohmann::json take(const std::string& kind, const nlohmann::json& title,
                      const nlohmann::json& message);
  // The requests so far: objects with kind, title and message.
  nlohmann::json requests() const;

 private:
  mutable std::mutex mutex_;
  std::deque<nlohmann::json> answers_;
  nlohmann::json requests_ = nlohmann::json::array();
};

}  // namespace korvale::testbridge
