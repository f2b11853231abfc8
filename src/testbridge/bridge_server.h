#pragma once
// The test bridge's loopback HTTP server: the real command dispatcher, the
// event stream, the embedded page with an injected bridge object, and
// scripted dialogs. Test infrastructure only.

#include <memory>
#include <string>

#include "common/error.h"
#include "common/serial_executor.h"
#include "lib/app_state.h"
#include "testbridge/dialog_queue.h"
#include "testbridge/event_hub.h"

namespace korvale::testbridge {

class BridgeServer {
 public:
  // `ctx` must outlive the server; `events` is where its EventSink publishes.
  BridgeServer(const AppState& ctx, EventHub& events, std::string token);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds 127.0.0.1:`port` (0 picks a free one); returns the bound port.
  [[nodiscard]] Result<int> bind(int port);
  // Serves until `stop`; blocks.
  void serve();
  // Ends `serve` and every open event stream. Any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fresh random token of 32 hexadecimal digits.
std::string random_token();

}  // namespace korvale::testbridge
