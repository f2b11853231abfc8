#pragma once
// Fans every emitted event out to the open server-sent-event streams, in the
// order of emission.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvale::testbridge {

class EventHub {
 public:
  struct Stream;

  // Queues one "event:/data:" frame on every open stream. Any thread.
  void publish(std::string_view name, const nlohmann::json& payload);

  // Opens a stream that receives every event published from now on.
  std::shared_ptr<Stream> open();
  // Forgets a stream (its connection ended).
  void close(const std::shared_ptr<Stream>& stream);
  // Ends every stream, now and later; their waits return at once.
  void shut_down();

  // The next frame of `stream`, waiting at most `timeout`; nullopt on time-out
  // or when the hub is shut down (then `ended` tells which).
  std::optional<std::string> next(const std::shared_ptr<Stream>& stream,
                                  std::chrono::milliseconds timeout);
  bool ended() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Stream>> streams_;
  bool shut_down_ = false;
};

struct EventHub::Stream {
  std::deque<std::string> frames;
};

// The server-sent-event frame of one event: "event: <name>", "data: <compact
// JSON>", then a blank line.
std::string sse_frame(std::string_view name, const nlohmann::json& payload);

}  // namespace korvale::testbridge
