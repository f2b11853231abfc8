#pragma once
// The one HTTP client of the process: fixed time-outs and user agent, DNS and
// TLS sessions shared by every request, connections kept for reuse, bodies
// decoded to UTF-8 (whole or streamed), cancellation through a stop token, and
// a failure classification that the retry rules of the callers rely on.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace korvale {

struct HttpHeader {
  std::string name;
  std::string value;
};

// What a request does with a redirect answer (3xx with a Location).
struct RedirectPolicy {
  // Redirects followed at most; one more is the failure "too many redirects".
  // 0 follows none: the 3xx answer itself is the response.
  int max_redirects = 10;
  // Header names (compared without letter case) that are never sent on to an
  // origin (scheme, host, port) other than the one of the request's own URL,
  // so a credential cannot leak to whatever host a server redirects to.
  std::vector<std::string> credential_headers = {"authorization", "cookie", "proxy-authorization",
                                                 "x-api-key"};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. The client adds only its User-Agent (unless one is
  // given here); it never adds a Content-Type of its own.
  std::vector<HttpHeader> headers;
  // POST, PUT and PATCH without one are sent with "Content-Length: 0".
  std::optional<std::string> body;
  // Replaces the client's whole-request time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  RedirectPolicy redirects;
  // When set, the body of the answer that ends the request (never that of a
  // redirect being followed) is handed here piece by piece as it arrives, and
  // HttpResponse::body stays empty, so a body of any size needs no memory of
  // its own. The pieces are UTF-8 holding whole characters, decoded exactly as
  // HttpResponse::body would be; joined they equal that body. A request that
  // fails may have handed over part of a body first. Called on the thread
  // that called `perform`; an exception it throws ends the request and leaves
  // `perform`.
  std::function<void(std::string_view text)> on_body;
};

struct HttpResponse {
  long status = 0;
  // The headers of the final answer, in the order received.
  std::vector<HttpHeader> headers;
  // The body decoded to UTF-8 by the charset of the Content-Type (UTF-8 when
  // none is named), malformed sequences replaced by U+FFFD.
  std::string body;
  // The URL that gave the final answer (after redirects).
  std::string url;

  // The value of the first header named `name` (any letter case), if any.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind {
  Timeout,    // the connect time-out or the whole-request time-out ran out
  Connect,    // the host could not be resolved or connected to (TLS included)
  Cancelled,  // the stop token fired; the request was abandoned
  Other,      // anything else: a malformed URL or header, a broken answer, ...
};

struct HttpError {
  HttpError() = default;
  HttpError(HttpErrorKind kind, std::string message, std::optional<long> status = std::nullopt)
      : kind(kind), message(std::move(message)), status(status) {}

  HttpErrorKind kind = HttpErrorKind::Other;
  // One line describing the failure (may quote the URL).
  std::string message;
  // The status of the answer whose headers had all arrived when the failure
  // came (its body broke off, ran out of time or was cancelled); none when
  // the failure came before a whole head was read.
  std::optional<long> status;

  bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
  bool is_connect() const { return kind == HttpErrorKind::Connect; }
  bool is_cancelled() const { return kind == HttpErrorKind::Cancelled; }
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(600)};
  std::string user_agent = "korvale-zontrel/0.1";
};

class HttpClient {
 public:
  // A client with the application's settings (connect 20 s, whole request
  // 600 s, user agent "korvale-zontrel/0.1").
  HttpClient();
  // A client with other settings (tests use short time-outs).
  explicit HttpClient(HttpClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientSettings& settings() const { return settings_; }

  // Sends `request` and reads the whole answer. Safe to call from any number
  // of threads at once. Ends at once with HttpErrorKind::Cancelled when `stop`
  // fires, while connecting, sending or reading the body. A header whose name
  // is not a token or whose value holds CR, LF or NUL fails before anything is
  // sent.
  [[nodiscard]] HttpResult<HttpResponse> perform(const HttpRequest& request,
                                                 std::stop_token stop = {}) const;

 private:
  struct Shared;
  HttpClientSettings settings_;
  std::unique_ptr<Shared> shared_;
};

// Waits for `duration`; returns false at once when `stop` fires first.
[[nodiscard]] bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop);

// Converts the failure into the error type of the core, its message as is.
Error to_error(const HttpError& error);

// Decodes a body by the charset named in `content_type` (a byte-order mark
// wins; UTF-8 when none is named or the name is unknown), replacing malformed
// sequences with U+FFFD.
std::string decode_http_text(std::string_view bytes, std::string_view content_type);

// `decode_http_text` piece by piece: however the bytes are split, the texts
// appended by `feed` and `finish` together equal `decode_http_text` of all the
// bytes. Each call appends whole characters only; a sequence cut off at the end
// of a piece waits for the next one.
class HttpTextDecoder {
 public:
  explicit HttpTextDecoder(std::string_view content_type);
  ~HttpTextDecoder();
  HttpTextDecoder(const HttpTextDecoder&) = delete;
  HttpTextDecoder& operator=(const HttpTextDecoder&) = delete;

  // Decodes the next bytes of the body, appending their text to `out`.
  void feed(std::string_view bytes, std::string& out);
  // Ends the body: a sequence left unfinished becomes one U+FFFD.
  void finish(std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvale
