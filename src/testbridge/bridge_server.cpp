#include "testbridge/bridge_server.h"

#include <httplib.h>

#include <chrono>
#include <future>
#include <random>

#include "commands/dispatch.h"
#include "commands/worker_pool.h"
#include "common/json_reader.h"
#include "startup/static_config.h"
#include "startup/web_assets.h"
#include "testbridge/bridge_script.h"
#include "testbridge/loopback_server.h"

namespace korvale::testbridge {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTokenHeader = "X-Korvale-Token";

std::string dump(const ordered_json& value) {
  // With the replace handler, invalid UTF-8 in strings is written as U+FFFD instead of making dump
  // throw.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Same length, then every byte, so the comparison time says nothing of a
// wrong guess's prefix.
bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= given[i] ^ token[i];
  return diff == 0;
}

void refuse(httplib::Response& res) {
  res.status = 403;
  res.set_content("forbidden", "text/plain; charset=utf-8");
}

// Appends the token to the page's own asset references, so that a browser
// that got the token in the address can fetch them.
std::string with_asset_tokens(std::string html, std::string_view token) {
  // src="./assets/a.js" becomes src="./assets/a.js?token=T"; the search starts at the opening
  // quote and the end is the next quote.
  constexpr std::string_view kAssets = "\"./assets/";
  std::size_t at = 0;
  while ((at = html.find(kAssets, at)) != std::string::npos) {
    std::size_t end = html.find('"', at + 1);
    if (end == std::string::npos) break;
    std::string query = "?token=" + std::string(token);
    html.insert(end, query);
    // Resumes just past the closing quote, so the inserted query is never scanned again.
    at = end + query.size() + 1;
  }
  return html;
}

// Puts the bridge's script before the page's first script.
std::string with_bridge(std::string html, std::string_view token) {
  std::string tag =
      "<script src=\"/__korvale/bridge.js?token=" + std::string(token) + "\"></script>\n    ";
  // Inserts before the first "<script", otherwise before "</head>", otherwise at the very start of
  // the document.
  std::size_t at = html.find("<script");
  if (at == std::string::npos) at = html.find("</head>");
  if (at == std::string::npos) at = 0;
  html.insert(at, tag);
  return html;
}

}  // namespace

// Four 32-bit words at eight nibbles each give 32 lowercase hex digits, low nibble first.
std::string random_token() {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = device();
    for (int j = 0; j < 8; ++j) {
      token += kHex[word & 15];
      word >>= 4;
    }
  }
  return token;
}

// ctx and events are references, so the AppState and EventHub must outlive the server. port stays
// 0 until bind sets it.
struct BridgeServer::Impl {
  const AppState& ctx;
  EventHub& events;
  std::string token;
  int port = 0;
  LoopbackServer server;
  SerialExecutor main_thread;
  WorkerPool workers{8};
  DialogQueue dialogs;

  Impl(const AppState& c, EventHub& e, std::string t) : ctx(c), events(e), token(std::move(t)) {}

  bool allowed(const httplib::Request& req) const {
    // Only the first of two Host headers would be checked, while a proxy in
    // front may route by the other. A blank one counts too: LoopbackServer
    // keeps one Host header for every Host line the client sent.
    if (req.get_header_value_count("Host") != 1) return false;
    const std::string host = req.get_header_value("Host");
    const std::string port_text = std::to_string(port);
    if (host != "127.0.0.1:" + port_text && host != "localhost:" + port_text) return false;
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (origin != "http://127.0.0.1:" + port_text && origin != "http://localhost:" + port_text) {
        return false;
      }
    }
    // When the token header is present it alone decides, so a wrong header is refused even if the
    // query token is right.
    if (req.has_header(std::string(kTokenHeader).c_str())) {
      return same_token(req.get_header_value(std::string(kTokenHeader).c_str()), token);
    }
    return req.has_param("token") && same_token(req.get_param_value("token"), token);
  }

  ordered_json invoke(const std::string& name, const json& args) {
    // The promise is shared so the reply callback can outlive this frame when a command answers
    // later through run_async. run_and_wait returns once dispatch has run on the executor, and
    // reply.get then blocks until an answer arrives.
    auto result = std::make_shared<std::promise<CommandReply>>();
    std::future<CommandReply> reply = result->get_future();
    ReplyFn answer = [result](CommandReply r) { result->set_value(std::move(r)); };
    AsyncRunner run_async = workers.runner();
    main_thread.run_and_wait([&] {
      // An unknown command is answered with a failure, so the future gets a value on that path
      // too.
      if (!dispatch_command(ctx, name, args, answer, run_async)) {
        answer(CommandReply::failure(command_not_found_text(name)));
      }
    });
    return reply_envelope(reply.get());
  }

  void handle_invoke(const httplib::Request& req, httplib::Response& res) {
    auto read = read_json(req.body);
    // A well-shaped request that only nests too deep is told why, in the
    // reader's words; any other unreadable body gets the expected shape.
    if (!read && json_nesting_error(req.body)) {
      res.status = 400;
      res.set_content(dump({{"ok", false}, {"error", read.error().message()}}), "application/json");
      return;
    }
    // A discarded value marks an unreadable body, so one check covers both parse failure and a
    // wrong shape.
    json body = read ? std::move(*read) : json(json::value_t::discarded);
    if (body.is_discarded() || !body.is_object() || !body.contains("cmd") ||
        !body["cmd"].is_string()) {
      res.status = 400;
      res.set_content(
          dump({{"ok", false}, {"error", "expected {\"cmd\": <name>, \"args\": {...}}"}}),
          "application/json");
      return;
    }
    // A missing or null args becomes an empty object; args of any other type are passed on
    // unchanged.
    json args = body.value("args", json::object());
    if (args.is_null()) args = json::object();
    res.set_content(dump(invoke(body["cmd"].get<std::string>(), args)), "application/json");
  }

  void handle_events(httplib::Response& res) {
    // Each connection gets its own stream from the hub, which the completion callback closes when
    // the response ends.
    auto stream = events.open();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream, greeted = false](size_t, httplib::DataSink& sink) mutable {
          if (!greeted) {
            // A comment first, so the client sees the stream open at once.
            greeted = true;
            static constexpr std::string_view kHello = ": connected\n\n";
            return sink.write(kHello.data(), kHello.size());
          }
          // Polls up to 15 times for one second each and writes a frame as soon as one arrives.
          // Returning false when the hub has ended or the client is gone ends the response. After
          // about 15 idle seconds a keep-alive comment is sent instead.
          for (int idle = 0; idle < 15; ++idle) {
            if (auto frame = events.next(stream, std::chrono::seconds(1))) {
              return sink.write(frame->data(), frame->size());
            }
            if (events.ended() || !sink.is_writable()) return false;
          }
          static constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
          return sink.write(kKeepAlive.data(), kKeepAlive.size());
        },
        [this, stream](bool) { events.close(stream); });
  }

  void handle_page(const httplib::Request& req, httplib::Response& res) {
    // Fails only when the start page is missing or decompression fails, which is reported as 500.
    auto asset = load_web_asset(req.path);
    if (!asset) {
      res.status = 500;
      res.set_content(error_text(asset.error()), "text/plain; charset=utf-8");
      return;
    }
    std::string body = std::move(asset->body);
    // Unknown paths are also served as /index.html and are rewritten too. With "?shell=none" the
    // page keeps its asset tokens but gets no bridge script.
    if (asset->path == "/index.html") {
      body = with_asset_tokens(std::move(body), token);
      if (req.get_param_value("shell") != "none") body = with_bridge(std::move(body), token);
    }
    // The page talks to the core through this server, so it is the IPC endpoint.
    res.set_header(
        "Content-Security-Policy",
        content_security_policy("http://" + req.get_header_value("Host"), web_script_hashes()));
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, asset->mime_type.c_str());
  }

  void routes() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Unhandled lets routing continue; Handled stops every refused request with 403, the page
      // included.
      if (allowed(req)) return httplib::Server::HandlerResponse::Unhandled;
      refuse(res);
      return httplib::Server::HandlerResponse::Handled;
    });
    server.Post("/__korvale/invoke", [this](const httplib::Request& req, httplib::Response& res) {
      handle_invoke(req, res);
    });
    server.Get("/__korvale/events",
               [this](const httplib::Request&, httplib::Response& res) { handle_events(res); });
    server.Get("/__korvale/bridge.js", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(bridge_script(token), "text/javascript; charset=utf-8");
    });
    server.Post("/__korvale/dialog", [this](const httplib::Request& req, httplib::Response& res) {
      json body = read_json(req.body).value_or(json(json::value_t::discarded));
      // A malformed dialog request gets 400 with no body.
      if (body.is_discarded() || !body.is_object() || !body.contains("kind") ||
          !body["kind"].is_string()) {
        res.status = 400;
        return;
      }
      json answer = dialogs.take(body["kind"].get<std::string>(), body.value("title", json()),
                                 body.value("message", json()));
      // The bridge script reads this as reply.answer.
      res.set_content(json{{"answer", answer}}.dump(), "application/json");
    });
    server.Post("/__test/dialog-answers",
                [this](const httplib::Request& req, httplib::Response& res) {
                  json body = read_json(req.body).value_or(json(json::value_t::discarded));
                  if (body.is_discarded() || !body.is_object() || !body.contains("answers") ||
                      !body["answers"].is_array()) {
                    res.status = 400;
                    res.set_content("expected {\"answers\": [...]}", "text/plain; charset=utf-8");
                    return;
                  }
                  // The /__test routes pass the same Host, Origin and token check as every other
                  // route.
                  dialogs.add_answers(body["answers"]);
                  res.set_content("{\"ok\":true}", "application/json");
                });
    server.Get("/__test/dialogs", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(dialogs.requests().dump(-1, ' ', false, json::error_handler_t::replace),
                      "application/json");
    });
    // cpp-httplib tries handlers in registration order, so this catch-all is registered last and
    // the specific GET routes above match first.
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      handle_page(req, res);
    });
  }
};

BridgeServer::BridgeServer(const AppState& ctx, EventHub& events, std::string token)
    : impl_(std::make_unique<Impl>(ctx, events, std::move(token))) {
  // Each open event stream holds one server thread; leave room for many.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Routes are registered in the constructor, before bind and serve.
  impl_->routes();
}

BridgeServer::~BridgeServer() = default;

Result<int> BridgeServer::bind(int port) {
  if (port == 0) {
    // Port 0 asks for any free port. The port actually bound is stored because allowed compares
    // Host and Origin against it.
    port = impl_->server.bind_to_any_port("127.0.0.1");
    if (port < 0) return fail("cannot bind 127.0.0.1 to a free port");
  } else if (!impl_->server.bind_to_port("127.0.0.1", port)) {
    return fail("cannot bind 127.0.0.1:" + std::to_string(port));
  }
  impl_->port = port;
  return port;
}

void BridgeServer::serve() {
  // Blocks until stop is called.
  impl_->server.listen_after_bind();
}

void BridgeServer::stop() {
  // Ending the hub first lets open event streams see ended() within about a second and finish.
  impl_->events.shut_down();
  impl_->server.stop();
}

}  // namespace korvale::testbridge
