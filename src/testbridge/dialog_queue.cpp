/*
 * Hands out scripted dialog answers in the order they were added and records every request, with
 * one mutex so that any thread may add, take or read.
 */
#include "testbridge/dialog_queue.h"

namespace korvale::testbridge {

void DialogQueue::add_answers(const nlohmann::json& answers) {
  std::lock_guard lock(mutex_);
  for (const auto& answer : answers) answers_.push_back(answer);
}

nlohmann::json DialogQueue::take(const std::string& kind, const nlohmann::json& title,
                                 const nlohmann::json& message) {
  std::lock_guard lock(mutex_);
  // The request is recorded before the empty check, so requests() also lists dialogs that ran out
  // of answers.
  requests_.push_back({{"kind", kind}, {"title", title}, {"message", message}});
  if (answers_.empty()) return nullptr;
  nlohmann::json answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

nlohmann::json DialogQueue::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace korvale::testbridge
