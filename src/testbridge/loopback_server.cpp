#include "testbridge/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "platform/allocator.h"

namespace korvale::testbridge {
namespace {

// A request or reply of this many bytes or more is followed by handing the
// allocator's free memory back to the system.
constexpr std::size_t kLargeExchangeBytes = std::size_t{1} << 20;

// Counts the lines of one request's header block that name Host, whatever
// their value or line ending; stops at the block's end, the first line that
// is a bare CRLF (where httplib stops too).
class HostLineCounter {
 public:
  void reset() { *this = HostLineCounter(); }

  void feed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size && scanning_; ++i) take(data[i]);
  }

  std::size_t count() const { return count_; }

 private:
  enum class Name { kMatching, kTrailingSpace, kDecided };

  void take(char c) {
    if (c == '\n') {
      if (!request_line_ && line_bytes_ == 1 && last_cr_) scanning_ = false;
      request_line_ = false;
      line_bytes_ = 0;
      last_cr_ = false;
      matched_ = 0;
      name_ = Name::kMatching;
      return;
    }
    ++line_bytes_;
    last_cr_ = c == '\r';
    if (request_line_ || name_ == Name::kDecided) return;
    static constexpr std::string_view kHost = "host";
    const bool space = c == ' ' || c == '\t';
    if (name_ == Name::kMatching && matched_ < kHost.size()) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower == kHost[matched_]) {
        ++matched_;
      } else {
        name_ = Name::kDecided;
      }
      return;
    }
    if (c == ':') {
      ++count_;
      name_ = Name::kDecided;
    } else if (space) {
      name_ = Name::kTrailingSpace;
    } else {
      name_ = Name::kDecided;
    }
  }

  bool scanning_ = true;
  bool request_line_ = true;
  std::size_t line_bytes_ = 0;
  bool last_cr_ = false;
  std::size_t matched_ = 0;
  Name name_ = Name::kMatching;
  std::size_t count_ = 0;
};

int to_millis(time_t sec, time_t usec) {
  return static_cast<int>(sec * 1000 + usec / 1000);
}

// Waits up to `millis` for `events` on `fd`; false on a time-out or an error.
bool wait_for(int fd, short events, int millis) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, millis);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

void address_of(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// One accepted connection, read through a buffer as httplib's own stream
// does, with the same time-outs. It counts the Host lines of the request in
// progress as httplib consumes them, and the bytes the request moved.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, int read_millis, int write_millis)
      : fd_(fd), read_millis_(read_millis), write_millis_(write_millis) {}

  bool is_readable() const override { return buffered() || wait_for(fd_, POLLIN, read_millis_); }

  bool is_writable() const override {
    if (!wait_for(fd_, POLLOUT, write_millis_)) return false;
    // A peer that has gone shows as readable with nothing to read.
    if (!wait_for(fd_, POLLIN, 0)) return true;
    char byte;
    return recv_some(&byte, 1, MSG_PEEK) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!wait_for(fd_, POLLIN, read_millis_)) return -1;
      if (size >= buffer_.size()) return consumed(ptr, recv_some(ptr, size, 0));
      ssize_t got = recv_some(buffer_.data(), buffer_.size(), 0);
      if (got <= 0) return got;
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return consumed(ptr, static_cast<ssize_t>(n));
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait_for(fd_, POLLOUT, write_millis_)) return -1;
    for (;;) {
      ssize_t sent = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent > 0) moved_ += static_cast<std::size_t>(sent);
      return sent;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_of(address, ip, port);
    }
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_of(address, ip, port);
    }
  }

  socket_t socket() const override { return fd_; }

  // Waits up to `millis` for the next request to begin; false when none came
  // (or the peer closed, which the next read then tells).
  bool next_request_within(int millis) const { return buffered() || wait_for(fd_, POLLIN, millis); }

  // Starts counting for the next request on this connection.
  void begin_request() {
    hosts_.reset();
    moved_ = 0;
  }

  std::size_t host_lines() const { return hosts_.count(); }
  std::size_t bytes_moved() const { return moved_; }

 private:
  bool buffered() const { return begin_ < end_; }

  ssize_t recv_some(char* ptr, std::size_t size, int flags) const {
    for (;;) {
      ssize_t got = ::recv(fd_, ptr, size, flags);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }

  ssize_t consumed(const char* ptr, ssize_t n) {
    if (n > 0) {
      hosts_.feed(ptr, static_cast<std::size_t>(n));
      moved_ += static_cast<std::size_t>(n);
    }
    return n;
  }

  int fd_;
  int read_millis_;
  int write_millis_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  HostLineCounter hosts_;
  std::size_t moved_ = 0;
};

}  // namespace

bool LoopbackServer::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(sock, to_millis(read_timeout_sec_, read_timeout_usec_),
                          to_millis(write_timeout_sec_, write_timeout_usec_));
  // Waits in short steps, so that a stopped server lets an idle connection go.
  auto next_request = [&] {
    constexpr int kStepMillis = 50;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      if (stream.next_request_within(kStepMillis)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  };
  bool served = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && next_request(); --left) {
    stream.begin_request();
    bool closed = false;
    served = process_request(stream, left == 1, closed, [&stream](httplib::Request& req) {
      for (std::size_t n = req.get_header_value_count("Host"); n < stream.host_lines(); ++n) {
        req.headers.emplace("Host", "");
      }
    });
    // The request and its reply are gone by now, but the allocator would keep
    // the pages of a large one for good.
    if (stream.bytes_moved() >= kLargeExchangeBytes) release_free_memory();
    if (!served || closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace korvale::testbridge
