/*
 * Turns published events into server-sent-event frames and queues a copy on each open stream,
 * while readers block in next on one shared condition variable. One mutex guards the stream list,
 * every queue and the shut-down flag. A stream opened after a publish never gets that frame.
 */
#include "testbridge/event_hub.h"

#include <algorithm>

namespace korvale::testbridge {

std::string sse_frame(std::string_view name, const nlohmann::json& payload) {
  std::string frame = "event: ";
  frame += name;
  frame += "\ndata: ";
  // A compact dump has no raw newline, so the payload is one data line.
  frame += payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  frame += "\n\n";
  return frame;
}

void EventHub::publish(std::string_view name, const nlohmann::json& payload) {
  // The frame is built before the lock is taken, so the dump does not hold up readers.
  std::string frame = sse_frame(name, payload);
  {
    std::lock_guard lock(mutex_);
    for (auto& stream : streams_) stream->frames.push_back(frame);
  }
  // Every waiter wakes and checks its own queue.
  changed_.notify_all();
}

std::shared_ptr<EventHub::Stream> EventHub::open() {
  auto stream = std::make_shared<Stream>();
  std::lock_guard lock(mutex_);
  streams_.push_back(stream);
  return stream;
}

void EventHub::close(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mutex_);
  std::erase(streams_, stream);
}

void EventHub::shut_down() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  changed_.notify_all();
}

bool EventHub::ended() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

std::optional<std::string> EventHub::next(const std::shared_ptr<Stream>& stream,
                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return shut_down_ || !stream->frames.empty(); });
  // Shut-down wins over queued frames, which are then never returned.
  if (shut_down_ || stream->frames.empty()) return std::nullopt;
  std::string frame = std::move(stream->frames.front());
  stream->frames.pop_front();
  return frame;
}

}  // namespace korvale::testbridge
