#pragma once
// httplib's server with a connection loop of its own, for the test bridge:
// each request's Host header lines are counted as sent, and memory is handed
// back after a large exchange. Test infrastructure only.

#include <httplib.h>

namespace korvale::testbridge {

// Before routing, a request carries one "Host" header for each Host line the
// client sent: httplib drops a line whose value is blank, skips one that ends
// in a bare LF and files "Host :" under another name, so a check of the
// parsed headers alone would miss such a second Host. After a request or
// reply of 1 MiB or more, the allocator's free memory goes back to the system.
class LoopbackServer final : public httplib::Server {
 private:
  // Serves one accepted connection, keep-alive included, then closes it.
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace korvale::testbridge
