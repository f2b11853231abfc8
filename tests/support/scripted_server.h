#pragma once
// An HTTP server on a loopback address (127.0.0.1 unless told) for the length
// of a test. It answers from a
// queue of scripted replies, or from routes a test writes by hand, and keeps
// every request it was sent.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvale::testing {

// One scripted answer.
struct ScriptedReply {
  int status = 200;
  std::string body = {};
  std::string content_type = "application/json";
  // Held back until the server shuts down: a request that never gets its answer.
  bool held = false;
  httplib::Headers headers = {};
};

class ScriptedServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Listens on an ephemeral port of `host` (a 127.0.0.x address). Without
  // `keep_alive` every connection closes after one request, so shutting down
  // never waits out an idle connection.
  explicit ScriptedServer(bool keep_alive = false, std::string host = "127.0.0.1")
      : host_(std::move(host)) {
    if (keep_alive) {
      server_.set_keep_alive_timeout(1);
    } else {
      server_.set_keep_alive_max_count(1);
    }
    const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
      this->serve(request, response);
    };
    const std::string any = ".*";
    server_.Get(any, serve);
    server_.Post(any, serve);
    server_.Put(any, serve);
    server_.Patch(any, serve);
    server_.Delete(any, serve);
    server_.Options(any, serve);
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("no loopback port for the test server");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing before the accept loop runs, so a short test must
    // not reach the destructor first.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Lets every held reply go, then stops and waits for the server thread.
  ~ScriptedServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
  }

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Queues replies for the requests no route takes, answered in order. With
  // `repeat_last` the last of them answers every request after it. A request
  // that finds the queue empty gets a 500.
  void script(std::vector<ScriptedReply> replies, bool repeat_last = false) {
    std::lock_guard lock(mutex_);
    script_.insert(script_.end(), std::make_move_iterator(replies.begin()),
                   std::make_move_iterator(replies.end()));
    repeat_last_ = repeat_last;
  }

  // Answers `method` requests whose whole path matches `pattern` with
  // `handler`, ahead of the script; a HEAD request takes a GET route.
  void route(std::string method, const std::string& pattern, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_.push_back({std::move(method), std::regex(pattern), std::move(handler)});
  }

  // Holds every scripted reply back from now until release() or shutdown.
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Lets the replies held by hold() go.
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }

  // Every request received so far, in order of arrival.
  std::vector<httplib::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The requests received so far for `path`.
  std::vector<httplib::Request> requests(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<httplib::Request> out;
    for (const httplib::Request& request : requests_) {
      if (request.path == path) out.push_back(request);
    }
    return out;
  }
  // How many requests arrived so far.
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // Waits until `count` requests have arrived; false when they have not after
  // a minute (the bound only keeps a broken build from hanging).
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return requests_.size() >= count; });
  }

  // The server's address followed by `path`.
  std::string url(std::string_view path = "") const {
    return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  void serve(const httplib::Request& request, httplib::Response& response) {
    Handler handler;
    ScriptedReply reply{500, "no scripted reply left", "text/plain"};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      for (const Route& route : routes_) {
        const bool method =
            route.method == request.method || (route.method == "GET" && request.method == "HEAD");
        if (method && std::regex_match(request.path, route.pattern)) {
          handler = route.handler;
          break;
        }
      }
      if (!handler && !script_.empty()) {
        reply = script_.front();
        if (!repeat_last_ || script_.size() > 1) script_.pop_front();
      }
    }
    changed_.notify_all();
    if (handler) {
      handler(request, response);
      return;
    }
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || (!reply.held && !holding_); });
    }
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    response.set_content(reply.body, reply.content_type);
  }

  std::string host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Route> routes_;
  std::deque<ScriptedReply> script_;
  bool repeat_last_ = false;
  bool holding_ = false;
  bool stopping_ = false;
  std::vector<httplib::Request> requests_;
};

}  // namespace korvale::testing
