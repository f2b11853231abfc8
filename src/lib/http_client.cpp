#include "lib/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>

#include "common/text.h"

namespace korvale {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (valid()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// RFC 9110 token characters, which header names and methods consist of.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

std::once_flag g_global_init;

}  // namespace

// One lock per kind of shared data, as libcurl asks.
struct HttpClient::Shared {
  ShareHandle share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpClient::HttpClient() : HttpClient(HttpClientSettings{}) {}

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(std::move(settings)), shared_(std::make_unique<Shared>()) {
  // main() initialises libcurl too; the calls are reference-counted, and this
  // one makes a client usable in tests and tools that have no such main.
  std::call_once(g_global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  shared_->share.reset(curl_share_init());
  if (!shared_->share) throw std::bad_alloc();
  CURLSH* sh = shared_->share.get();
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() = default;

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (equals_ignore_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Error to_error(const HttpError& error) {
  return Error(error.message);
}

// ---------------------------------------------------------------------------
// Body decoding

namespace {

// WHATWG encoding labels that iconv spells differently or decodes otherwise.
std::string iconv_name_for(std::string label) {
  label = ascii_lower(label);
  if (label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") return "UTF-8";
  if (label == "us-ascii" || label == "ascii" || label == "iso-8859-1" || label == "iso8859-1" ||
      label == "latin1" || label == "l1" || label == "iso_8859-1" || label == "cp1252" ||
      label == "windows-1252" || label == "x-cp1252") {
    return "WINDOWS-1252";
  }
  if (label == "gbk" || label == "gb2312" || label == "x-gbk" || label == "chinese" ||
      label == "gb18030") {
    return "GB18030";
  }
  if (label == "utf-16" || label == "utf-16le") return "UTF-16LE";
  if (label == "utf-16be") return "UTF-16BE";
  return label;
}

std::string charset_of(std::string_view content_type) {
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view param = content_type.substr(pos);
    param = param.substr(0, param.find(';'));
    param = trim_ows(param);
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!equals_ignore_case(trim_ows(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim_ows(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

// Converts with iconv, putting U+FFFD for every byte it cannot decode.
std::string convert_lossy(std::string_view bytes, const std::string& from) {
  Iconv cd("UTF-8", from.c_str());
  if (!cd.valid()) return utf8_lossy(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::array<char, 4096> buffer{};
  while (in_left > 0) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    std::size_t rc = iconv(cd.get(), &in, &in_left, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    append_utf8(out, U'\uFFFD');
    if (errno == EINVAL) break;  // a sequence cut off at the end
    ++in;                        // EILSEQ: skip the offending byte
    --in_left;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace

std::string decode_http_text(std::string_view bytes, std::string_view content_type) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return convert_lossy(bytes.substr(2), "UTF-16LE");
  if (bytes.starts_with("\xFE\xFF")) return convert_lossy(bytes.substr(2), "UTF-16BE");
  std::string charset = charset_of(content_type);
  if (charset.empty()) return utf8_lossy(bytes);
  std::string name = iconv_name_for(charset);
  if (name == "UTF-8") return utf8_lossy(bytes);
  return convert_lossy(bytes, name);
}

// ---------------------------------------------------------------------------
// Transfers

namespace {

struct Hop {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
};

struct HopResult {
  long status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  std::string url;
  std::string redirect_url;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t write_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<HttpHeader>*>(user);
  std::string_view line(data, size * count);
  // Every answer (1xx, a proxy's CONNECT reply, the final one) starts with its
  // status line; only the last answer's headers are kept.
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * count;
  headers->push_back(HttpHeader{std::string(line.substr(0, colon)),
                                std::string(trim_ows(line.substr(colon + 1)))});
  return size * count;
}

HttpError classify(CURLcode code, const std::string& url, const char* detail) {
  HttpErrorKind kind = HttpErrorKind::Other;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = HttpErrorKind::Timeout;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      kind = HttpErrorKind::Connect;
      break;
    default:
      break;
  }
  std::string text = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return HttpError{kind, fmt::format("error sending request for url ({}): {}", url, text)};
}

HttpError cancelled_error(const std::string& url) {
  return HttpError{HttpErrorKind::Cancelled,
                   fmt::format("request for url ({}) was cancelled", url)};
}

// Removes the easy handle from its multi handle before either is freed.
struct MultiMembership {
  CURLM* multi;
  CURL* easy;
  ~MultiMembership() { curl_multi_remove_handle(multi, easy); }
};

HttpResult<HopResult> transfer(const Hop& hop, CURLSH* share, const HttpClientSettings& settings,
                               std::chrono::milliseconds timeout, std::stop_token stop) {
  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) throw std::bad_alloc();
  CURL* h = easy.get();

  HopResult result;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  bool has_content_type = false;
  bool has_expect = false;
  Slist header_list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    (void)header_list.release();
    header_list.reset(next);
  };
  for (const HttpHeader& header : hop.headers) {
    if (equals_ignore_case(header.name, "content-type")) has_content_type = true;
    if (equals_ignore_case(header.name, "expect")) has_expect = true;
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // 100-continue would hold back every body over 1 KB for a second.
  if (!has_expect) append("Expect:");
  // libcurl would label a body as a form; the caller names its own type.
  if (hop.body && !has_content_type) append("Content-Type:");

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(timeout.count(), 1)));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &result.headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && !hop.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (hop.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
    }
    if (hop.method != "POST" || !hop.body) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return std::unexpected(HttpError{HttpErrorKind::Other, "failed to start the request"});
  }
  MultiMembership membership{multi.get(), h};
  // Declared after the multi handle, so it is gone before the handle is.
  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

  for (;;) {
    if (stop.stop_requested()) return std::unexpected(cancelled_error(hop.url));
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      return std::unexpected(HttpError{HttpErrorKind::Other, curl_multi_strerror(mc)});
    }
    if (running == 0) break;
    mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      return std::unexpected(HttpError{HttpErrorKind::Other, curl_multi_strerror(mc)});
    }
  }

  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
  }
  if (code != CURLE_OK) return std::unexpected(classify(code, hop.url, error_buffer.data()));

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  result.url = effective != nullptr ? effective : hop.url;
  char* redirect = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect != nullptr) result.redirect_url = redirect;
  return result;
}

// Scheme, host and port (the scheme's default when none is written).
std::optional<std::string> origin_of(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string parts[3];
  const CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int i = 0; i < 3; ++i) {
    char* part = nullptr;
    if (curl_url_get(u.get(), which[i], &part, CURLU_DEFAULT_PORT) != CURLUE_OK) {
      return std::nullopt;
    }
    parts[i] = ascii_lower(part);
    curl_free(part);
  }
  return parts[0] + "://" + parts[1] + ":" + parts[2];
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpResult<HttpResponse> HttpClient::perform(const HttpRequest& request,
                                             std::stop_token stop) const {
  if (!is_token(request.method)) {
    return std::unexpected(
        HttpError{HttpErrorKind::Other, fmt::format("invalid HTTP method: {}", request.method)});
  }
  // A CR or LF would let a value start a header (or a request) of its own; a
  // NUL would cut the line short. Refused before anything goes out.
  for (const HttpHeader& header : request.headers) {
    if (!is_token(header.name)) {
      return std::unexpected(HttpError{HttpErrorKind::Other,
                                       fmt::format("invalid HTTP header name: {}", header.name)});
    }
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(HttpError{
          HttpErrorKind::Other, fmt::format("invalid HTTP header value for {}", header.name)});
    }
  }

  using Clock = std::chrono::steady_clock;
  const auto limit = request.timeout.value_or(settings_.request_timeout);
  const auto deadline = Clock::now() + limit;

  Hop hop{request.method, request.url, request.headers, request.body};
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected(HttpError{
          HttpErrorKind::Timeout,
          fmt::format("error sending request for url ({}): operation timed out", hop.url)});
    }
    auto done = transfer(hop, shared_->share.get(), settings_, left, stop);
    if (!done) return std::unexpected(std::move(done.error()));

    if (!is_redirect_status(done->status) || done->redirect_url.empty() ||
        request.redirects.max_redirects <= 0) {
      std::string content_type;
      for (const HttpHeader& h : done->headers) {
        if (equals_ignore_case(h.name, "content-type")) {
          content_type = h.value;
          break;
        }
      }
      HttpResponse response;
      response.status = done->status;
      response.body = decode_http_text(done->body, content_type);
      response.headers = std::move(done->headers);
      response.url = std::move(done->url);
      return response;
    }
    if (redirects >= request.redirects.max_redirects) {
      return std::unexpected(HttpError{
          HttpErrorKind::Other,
          fmt::format("error following redirect for url ({}): too many redirects", hop.url)});
    }

    std::string next = std::move(done->redirect_url);
    const auto from = origin_of(hop.url);
    const auto to = origin_of(next);
    if (!from || !to || *from != *to) {
      std::erase_if(hop.headers, [&](const HttpHeader& h) {
        return std::any_of(
            request.redirects.credential_headers.begin(),
            request.redirects.credential_headers.end(),
            [&](const std::string& name) { return equals_ignore_case(h.name, name); });
      });
    }
    // 301, 302 and 303 turn into a GET without a body, as browsers do; 307
    // and 308 repeat the request as it was.
    if (done->status == 301 || done->status == 302 || done->status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body.reset();
      std::erase_if(hop.headers, [](const HttpHeader& h) {
        return equals_ignore_case(h.name, "content-type") ||
               equals_ignore_case(h.name, "content-length") ||
               equals_ignore_case(h.name, "content-encoding") ||
               equals_ignore_case(h.name, "transfer-encoding");
      });
    }
    hop.url = std::move(next);
  }
}

bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace korvale
