/*
 * Runs the model's HTTP request tool. It checks the method and URL, and asks the user for approval
 * unless the call is a GET or HEAD to a host on the role's domain list. Then it records an "api"
 * run event and sends the request. perform_following handles redirects one hop at a time, sharing
 * a single deadline and clearing the StreamedBody at each hop. Each hop must pass may_follow,
 * which host_allowed and same_origin decide. resolve_redirect turns a Location header into the
 * next URL. The result is the status line, any Location header that was not followed, and the body
 * cut to size; a second, shorter cut of the body goes into the closing run event.
 */
#include "agent/http_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "agent/approval_wait.h"
#include "agent/run_events.h"
#include "common/json_fields.h"
#include "common/text.h"
#include "lib/http_client.h"

namespace korvale {

namespace {

// Unlisted codes give an empty view, which http_status_line replaces. For example, 418 is not
// listed, so it becomes "418 <unknown status code>".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// Only these five codes are followed. A 300, 304 or 305 answer is returned as it is.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect answer points. As with the client, an empty Location is no
// redirect; nullopt for that and for any other answer.
std::optional<std::string> redirect_location(const HttpResponse& response) {
  if (!is_redirect_status(response.status)) return std::nullopt;
  auto location = response.header("location");
  if (!location || location->empty()) return std::nullopt;
  return location;
}

std::uint16_t effective_port(const Url& url) {
  if (url.port) return *url.port;
  return url.scheme == "https" ? 443 : 80;
}

// Hosts are compared exactly as they are stored in the Url.
bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && effective_port(a) == effective_port(b);
}

// A difference in length ends the comparison before any byte is folded.
bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return simple_case(static_cast<unsigned char>(x), false) ==
                  simple_case(static_cast<unsigned char>(y), false);
         });
}

// A backslash counts as a slash, so a Location such as "\\host" is treated like "//host".
bool is_slash(char c) {
  return c == '/' || c == '\\';
}

using Clock = std::chrono::steady_clock;

// The body of the answer as it streams in, kept as only the characters that
// the cuts need, so a body of any size takes bounded memory.
struct StreamedBody {
  // Both the buffer and the decoder are reset together by clear().
  BoundedText text = http_body_buffer();
  Utf8StreamDecoder decoder;

  // The decoder holds onto a character that is split across pieces until its remaining bytes
  // arrive.
  void feed(std::string_view piece) {
    decoder.feed(piece, [this](char32_t c) { text.push(c); });
  }
  // This flushes any bytes the decoder still holds. http_request calls it once, and only on a
  // successful answer, before the text is read.
  void finish() {
    decoder.finish([this](char32_t c) { text.push(c); });
  }
  // Forgets what came so far: the answer was a redirect that is followed, or
  // its body broke off.
  void clear() {
    // Both the buffer and the decoder are reset, so half a character left over from the previous
    // hop cannot run into the next body.
    text = http_body_buffer();
    decoder = Utf8StreamDecoder();
  }
};

// Sends the request, following its redirects by hand so that each hop is held
// to what let the request go out: the first redirect to an address that
// `may_follow` refuses is not followed and its 3xx answer is the response.
HttpResult<HttpResponse> perform_following(const HttpClient& client, HttpRequest request, Url url,
                                           const std::function<bool(const Url&)>& may_follow,
                                           StreamedBody& body, std::stop_token stop) {
  // One deadline covers the whole chain of hops. Each hop is given only the time that remains.
  const auto deadline = Clock::now() + kHttpToolTimeout;
  // The client follows no redirects itself; this loop does, so that every hop can be checked.
  request.redirects.max_redirects = 0;
  for (int redirects = 0;; ++redirects) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // An exhausted deadline gives an error with no status, which http_request reports as a failed
    // request.
    if (left.count() <= 0) {
      return std::unexpected(HttpError{
          HttpErrorKind::Timeout,
          fmt::format("error sending request for url ({}): operation timed out", request.url)});
    }
    request.timeout = left;
    auto response = client.perform(request, stop);
    // Transport errors are passed up unchanged.
    if (!response) return response;
    const auto location = redirect_location(*response);
    if (!location) return response;
    const auto next = resolve_redirect(url, *location);
    // A target that cannot be resolved or is refused ends the loop, and its 3xx answer becomes the
    // response.
    if (!next || !may_follow(*next)) return response;
    // The limit is checked after may_follow. With a limit of N, N redirects are followed and the
    // next followable one fails. A refused redirect is still returned as the response.
    if (redirects >= kHttpToolMaxRedirects) {
      return std::unexpected(HttpError{
          HttpErrorKind::Other,
          fmt::format("error following redirect for url ({}): too many redirects", request.url)});
    }
    // As the client does on its own redirects: credentials stay with their
    // origin, and 301/302/303 go on as a GET without a body.
    if (!same_origin(url, *next)) {
      // The credential headers are dropped for good, so they stay gone even if a later hop returns
      // to the first origin.
      std::erase_if(request.headers, [&](const HttpHeader& h) {
        return std::any_of(
            request.redirects.credential_headers.begin(),
            request.redirects.credential_headers.end(),
            [&](const std::string& name) { return equals_ascii_ignore_case(h.name, name); });
      });
    }
    // A 307 or 308 keeps the method and the body.
    if (response->status == 301 || response->status == 302 || response->status == 303) {
      if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
      request.body.reset();
      // Once the body is gone, the headers that describe it would be wrong, so they are removed
      // too.
      std::erase_if(request.headers, [](const HttpHeader& h) {
        return equals_ascii_ignore_case(h.name, "content-type") ||
               equals_ascii_ignore_case(h.name, "content-length") ||
               equals_ascii_ignore_case(h.name, "content-encoding") ||
               equals_ascii_ignore_case(h.name, "transfer-encoding");
      });
    }
    // The redirect's own body is discarded, so only the final answer's body is kept.
    body.clear();
    // The next Location is resolved against this hop, and the next origin check compares against
    // it.
    url = *next;
    request.url = url.href;
  }
}

}  // namespace

std::string upper_case_method(std::string_view method) {
  return upper_case_unicode(method);
}

// The method is checked against the HTTP token characters. An empty method or one containing a
// space, such as "GE T", is rejected.
bool is_http_method_token(std::string_view method) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// For example, 404 becomes "404 Not Found".
std::string http_status_line(long status) {
  const std::string_view phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

// An entry such as "*.example.com" matches "example.com" and "api.example.com" but not
// "badexample.com". Entries are trimmed and lower-cased before they are compared.
bool host_allowed(const Url& url, const std::vector<std::string>& domains) {
  if (url.host.empty()) return false;
  const std::string host = lower_case_unicode(url.host);
  for (const std::string& raw : domains) {
    std::string entry = trim_unicode(raw);
    std::string_view rest = entry;
    while (rest.starts_with("*.")) rest.remove_prefix(2);
    const std::string domain = lower_case_unicode(rest);
    if (domain.empty()) continue;
    if (host == domain) return true;
    // The dot check makes a match start at a label boundary.
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<Url> resolve_redirect(const Url& base, std::string_view location) {
  // The URL parser's own clean-up: C0 controls and spaces around, tabs and
  // line breaks anywhere.
  while (!location.empty() && static_cast<unsigned char>(location.front()) <= 0x20) {
    location.remove_prefix(1);
  }
  while (!location.empty() && static_cast<unsigned char>(location.back()) <= 0x20) {
    location.remove_suffix(1);
  }
  std::string loc;
  for (char c : location) {
    if (c != '\t' && c != '\n' && c != '\r') loc.push_back(c);
  }
  // An absolute URL is taken as it is. An unsupported scheme refuses the redirect outright, and
  // any other parse failure goes on to relative resolution.
  if (auto absolute = parse_url(loc))
    return *absolute;
  else if (absolute.error() == UrlError::UnsupportedScheme)
    return std::nullopt;

  // A scheme of its own that still failed to parse is no relative reference.
  const auto colon = loc.find(':');
  // A prefix shaped like a scheme before any "/", "\", "?" or "#", as in "a+b:x", means the
  // Location had a scheme that still failed to parse.
  if (colon != std::string::npos && colon > 0 && loc.find_first_of("/\\?#") > colon &&
      std::all_of(loc.begin(), loc.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    return std::nullopt;
  }

  // The base's user info and explicit port are carried into every form of relative target.
  std::string authority = base.scheme + "://";
  if (!base.username.empty() || !base.password.empty()) {
    authority += base.username;
    if (!base.password.empty()) authority += ":" + base.password;
    authority += "@";
  }
  authority += base.host;
  if (base.port) authority += ":" + std::to_string(*base.port);

  std::string target;
  // A scheme-relative reference such as "//h/x" keeps only the base's scheme.
  if (loc.size() >= 2 && is_slash(loc[0]) && is_slash(loc[1])) {
    target = base.scheme + ":" + loc;
  } else if (!loc.empty() && is_slash(loc[0])) {
    target = authority + loc;
  } else if (!loc.empty() && loc[0] == '?') {
    target = authority + base.path + loc;
  } else if (!loc.empty() && loc[0] == '#') {
    target = authority + base.path + (base.query ? "?" + *base.query : "") + loc;
  } else if (loc.empty()) {
    target = authority + base.path + (base.query ? "?" + *base.query : "");
  } else {
    // For example, a base path of "/a/b" with Location "c" gives "/a/c". A path with no "/"
    // contributes nothing, because rfind gives npos and npos plus 1 is 0.
    target = authority + base.path.substr(0, base.path.rfind('/') + 1) + loc;
  }
  // The assembled target must still parse, otherwise the redirect is refused.
  auto resolved = parse_url(target);
  if (!resolved) return std::nullopt;
  return *resolved;
}

BoundedText http_body_buffer() {
  return BoundedText(kHttpResultLimit, kHttpResultLimit / 3);
}

std::string cut_body(const BoundedText& text, std::size_t limit) {
  return cut_middle(text, limit);
}

ToolOutcome http_request(const AppState& ctx, const std::string& task_id,
                         const RolePermissions& permissions, const nlohmann::json& input,
                         std::stop_token stop) {
  // A missing method means GET. It is upper-cased before the check, so "post" passes as "POST".
  const std::string method = upper_case_method(json_str_field(input, "method").value_or("GET"));
  if (!is_http_method_token(method)) {
    return ToolOutcome::err(fmt::format("不支持的请求方法：{}", method));
  }
  const auto url_text = json_str_field(input, "url");
  if (!url_text) return ToolOutcome::err("缺少参数 url");
  auto parsed = parse_url(*url_text);
  if (!parsed) return ToolOutcome::err("url 必须是有效的 http(s) 地址");
  const Url url = std::move(*parsed);

  // Only GET and HEAD count as read-only. Every other token, OPTIONS included, needs approval.
  const bool read_only = method == "GET" || method == "HEAD";
  const bool allowed = host_allowed(url, permissions.api_domains);
  const std::string operation = fmt::format("{} {}", method, url.href);

  // A read-only request to a host on the list needs no approval. A read-only request to another
  // host, or a write to a listed host, is medium risk. A write to another host is high risk.
  if (!(read_only && allowed)) {
    const std::string risk = read_only || allowed ? "medium" : "high";
    const std::string impact = read_only ? "向外部服务发送只读请求" : "可能修改外部服务中的数据";
    switch (await_approval(ctx, task_id, "发送网络请求", operation, risk, impact, stop)) {
      case ApprovalOutcome::Approved:
        break;
      case ApprovalOutcome::Rejected:
        return ToolOutcome::err(kHttpRejectedText);
      case ApprovalOutcome::Expired:
        // An expired approval pauses the task rather than failing the call.
        return ToolOutcome::paused();
    }
  }

  // The event is recorded only once the request may go out. A rejected or expired approval returns
  // before reaching this line.
  record_run_event(ctx, task_id, "api", operation, std::nullopt);

  HttpRequest request;
  request.method = method;
  request.url = url.href;
  // perform_following overwrites this timeout with the time remaining on each hop.
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHttpToolTimeout);
  if (const auto headers = input.find("headers");
      input.is_object() && headers != input.end() && headers->is_object()) {
    // A JSON object iterates its members in ascending byte order of the names.
    for (const auto& [name, value] : headers->items()) {
      // Header values that are not strings are skipped without any error.
      if (value.is_string()) request.headers.push_back({name, value.get<std::string>()});
    }
  }
  if (const auto body = json_str_field(input, "body")) request.body = *body;

  StreamedBody body;
  // The callback keeps a reference to body, which lives until this function returns and so
  // outlives perform_following.
  request.on_body = [&body](std::string_view piece) { body.feed(piece); };
  // A request that needed no approval may follow redirects within the
  // domains; an approved one only on the origin (scheme, host, port) the user
  // saw.
  const bool approved = !(read_only && allowed);
  // An approved request compares each hop with the URL the user saw. An unapproved request checks
  // each hop's host against the domain list.
  const auto may_follow = [&](const Url& next) {
    return approved ? same_origin(url, next) : host_allowed(next, permissions.api_domains);
  };
  auto response = perform_following(*ctx.http, request, url, may_follow, body, stop);
  long status = 0;
  // A redirect that was not followed is handed back with where it points, so
  // the model can ask for that address itself.
  std::string location_line;
  if (response) {
    status = response->status;
    body.finish();
    if (const auto location = redirect_location(*response)) {
      // The Location bytes may not be valid UTF-8, so they are converted lossily.
      location_line = fmt::format("Location: {}\n", utf8_lossy(*location));
    }
  } else {
    // A cancelled request, or a stop request, pauses the task instead of reporting an error.
    if (response.error().is_cancelled() || stop.stop_requested()) return ToolOutcome::paused();
    // No status means no answer arrived at all.
    if (!response.error().status) {
      return ToolOutcome::err(fmt::format("请求失败：{}", response.error().message));
    }
    // The answer arrived but its body broke off: the status stands and the
    // body counts as empty.
    status = *response.error().status;
    // A partly received body is discarded rather than shown.
    body.clear();
  }

  // The event and the result both cut the same streamed text, each to its own limit.
  record_run_event(ctx, task_id, "api", fmt::format("HTTP {}", status),
                   cut_body(body.text, kHttpEventLimit));
  // The output reads, for example, "HTTP 302 Found", then "Location: …" on the next line, then the
  // body.
  return ToolOutcome::ok(fmt::format("HTTP {}\n{}{}", http_status_line(status), location_line,
                                     cut_body(body.text, kHttpResultLimit)));
}

}  // namespace korvale
