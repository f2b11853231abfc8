#include "lib/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "common/text.h"
#include "platform/process.h"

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

// One transfer at a time: an easy handle and the multi handle that drives it.
// The multi handle keeps the connections of its finished transfers, so the
// next request that takes this lane reuses them. Connections are never shared
// between lanes: libcurl does not support one connection cache used by
// concurrent threads (CURL_LOCK_DATA_CONNECT), so each thread's request owns
// its lane for as long as it runs.
namespace {
struct Lane {
  MultiHandle multi;  // declared first, so it outlives the easy handle
  EasyHandle easy;
};
}  // namespace

// DNS answers and TLS sessions are shared through the share handle, one lock
// per kind of shared data as libcurl asks; connections live in the lanes.
struct HttpClient::Shared {
  // Idle lanes kept for reuse at most; more are closed when given back.
  static constexpr std::size_t kMaxIdleLanes = 16;

  // Declared before the lanes, so it is freed after every easy handle that
  // uses it.
  ShareHandle share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Lane>> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // The most recently used idle lane (its connections are the likeliest to
  // be alive), or a new one.
  std::unique_ptr<Lane> take() {
    {
      std::lock_guard guard(pool_mutex);
      if (!idle.empty()) {
        std::unique_ptr<Lane> lane = std::move(idle.back());
        idle.pop_back();
        return lane;
      }
    }
    auto lane = std::make_unique<Lane>();
    lane->multi.reset(curl_multi_init());
    lane->easy.reset(curl_easy_init());
    if (!lane->multi || !lane->easy) throw std::bad_alloc();
    return lane;
  }

  void give_back(std::unique_ptr<Lane> lane) {
    curl_easy_reset(lane->easy.get());
    std::lock_guard guard(pool_mutex);
    if (idle.size() < kMaxIdleLanes) idle.push_back(std::move(lane));
    // Otherwise the lane is freed here, closing its connections.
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

bool is_proper_bom_prefix(std::string_view bytes) {
  return bytes == "\xEF" || bytes == "\xEF\xBB" || bytes == "\xFF" || bytes == "\xFE";
}

}  // namespace

struct HttpTextDecoder::State {
  enum class Mode { Sniffing, Utf8, Iconv };

  std::string charset;
  Mode mode = Mode::Sniffing;
  // While sniffing: the first bytes, as long as they may still begin a
  // byte-order mark. In iconv mode: a sequence cut off at the end of a piece.
  std::string pending;
  Utf8StreamDecoder utf8;
  std::unique_ptr<Iconv> converter;

  void use_iconv(const std::string& name) {
    converter = std::make_unique<Iconv>("UTF-8", name.c_str());
    mode = converter->valid() ? Mode::Iconv : Mode::Utf8;
    if (mode == Mode::Utf8) converter.reset();
  }

  // Picks the decoding once the first bytes tell whether a byte-order mark
  // starts the body, then decodes whatever of them is text.
  void decide(bool at_end, std::string& out) {
    std::string first;
    first.swap(pending);
    std::string_view text = first;
    if (text.starts_with("\xEF\xBB\xBF")) {
      mode = Mode::Utf8;
      text.remove_prefix(3);
    } else if (text.starts_with("\xFF\xFE")) {
      use_iconv("UTF-16LE");
      text.remove_prefix(2);
    } else if (text.starts_with("\xFE\xFF")) {
      use_iconv("UTF-16BE");
      text.remove_prefix(2);
    } else if (!at_end && is_proper_bom_prefix(text)) {
      pending = std::move(first);
      return;
    } else {
      const std::string name = charset.empty() ? std::string() : iconv_name_for(charset);
      if (name.empty() || name == "UTF-8") {
        mode = Mode::Utf8;
      } else {
        use_iconv(name);
      }
    }
    decode(text, false, out);
  }

  void decode(std::string_view bytes, bool final, std::string& out) {
    if (mode == Mode::Utf8) {
      decode_utf8(bytes, out);
    } else {
      decode_iconv(bytes, final, out);
    }
  }

  void decode_utf8(std::string_view bytes, std::string& out) {
    const auto emit = [&out](char32_t c) { append_utf8(out, c); };
    for (std::size_t i = 0; i < bytes.size();) {
      std::size_t j = i + 1;
      if (static_cast<unsigned char>(bytes[i]) < 0x80) {
        // The first ASCII byte goes through the decoder, which may end an
        // unfinished sequence with U+FFFD; after it the decoder is idle, so
        // the rest of the run is copied as it is.
        utf8.feed(bytes.substr(i, 1), emit);
        while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
        out.append(bytes.data() + i + 1, j - i - 1);
      } else {
        while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x80) ++j;
        utf8.feed(bytes.substr(i, j - i), emit);
      }
      i = j;
    }
  }

  // Converts with iconv, putting U+FFFD for every byte it cannot decode. A
  // sequence cut off at the end waits in `pending` unless this is the end.
  void decode_iconv(std::string_view bytes, bool final, std::string& out) {
    std::string joined;
    if (!pending.empty()) {
      joined = std::move(pending);
      pending.clear();
      joined.append(bytes);
      bytes = joined;
    }
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::array<char, 4096> buffer{};
    while (in_left > 0) {
      char* dst = buffer.data();
      std::size_t dst_left = buffer.size();
      std::size_t rc = iconv(converter->get(), &in, &in_left, &dst, &dst_left);
      out.append(buffer.data(), buffer.size() - dst_left);
      if (rc != static_cast<std::size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      if (errno == EINVAL) {  // a sequence cut off at the end
        if (!final) {
          pending.assign(in, in_left);
          return;
        }
        append_utf8(out, U'\uFFFD');
        return;
      }
      append_utf8(out, U'\uFFFD');
      ++in;  // EILSEQ: skip the offending byte
      --in_left;
      iconv(converter->get(), nullptr, nullptr, nullptr, nullptr);
    }
  }
};

HttpTextDecoder::HttpTextDecoder(std::string_view content_type)
    : state_(std::make_unique<State>()) {
  state_->charset = charset_of(content_type);
}

HttpTextDecoder::~HttpTextDecoder() = default;

void HttpTextDecoder::feed(std::string_view bytes, std::string& out) {
  State& s = *state_;
  while (s.mode == State::Mode::Sniffing && !bytes.empty()) {
    s.pending.push_back(bytes.front());
    bytes.remove_prefix(1);
    s.decide(false, out);
  }
  if (s.mode == State::Mode::Sniffing || bytes.empty()) return;
  s.decode(bytes, false, out);
}

void HttpTextDecoder::finish(std::string& out) {
  State& s = *state_;
  if (s.mode == State::Mode::Sniffing) s.decide(true, out);
  if (s.mode == State::Mode::Utf8) {
    s.utf8.finish([&out](char32_t c) { append_utf8(out, c); });
  } else if (!s.pending.empty()) {
    s.decode_iconv({}, true, out);
  }
}

std::string decode_http_text(std::string_view bytes, std::string_view content_type) {
  HttpTextDecoder decoder(content_type);
  std::string out;
  out.reserve(bytes.size());
  decoder.feed(bytes, out);
  decoder.finish(out);
  return out;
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

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer collects through libcurl's callbacks.
struct Receiver {
  CURL* easy = nullptr;
  // The request follows redirects, so the body of an answer that will be
  // followed is nobody's and is dropped as it comes.
  bool follows_redirects = false;
  const std::function<void(std::string_view)>* sink = nullptr;

  // The headers of the last answer, and whether its head ended.
  std::vector<HttpHeader> headers;
  bool head_complete = false;
  // The decoded body, when there is no sink.
  std::string body;
  std::optional<HttpTextDecoder> decoder;
  bool dropping = false;
  // Reused for the text of each piece handed to the sink.
  std::string piece;
  // An exception from the sink or an allocation, rethrown once libcurl is
  // out of the way.
  std::exception_ptr failure;

  std::optional<std::string> header(std::string_view name) const {
    for (const HttpHeader& h : headers) {
      if (equals_ignore_case(h.name, name)) return h.value;
    }
    return std::nullopt;
  }

  // The status of the answer whose head has ended, if any.
  std::optional<long> final_status() const {
    if (!head_complete) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return std::nullopt;
    return status;
  }

  // libcurl resolves a redirect from the first non-empty Location of a 3xx
  // answer; `perform` follows exactly those.
  void start_body() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const auto location = header("location");
    if (follows_redirects && is_redirect_status(status) && location && !location->empty()) {
      dropping = true;
      return;
    }
    decoder.emplace(header("content-type").value_or(""));
  }

  void take(std::string_view bytes) {
    if (!decoder && !dropping) start_body();
    if (dropping) return;
    if (sink == nullptr) {
      decoder->feed(bytes, body);
      return;
    }
    piece.clear();
    decoder->feed(bytes, piece);
    if (!piece.empty()) (*sink)(piece);
  }

  void finish() {
    if (!decoder) return;
    if (sink == nullptr) {
      decoder->finish(body);
      return;
    }
    piece.clear();
    decoder->finish(piece);
    if (!piece.empty()) (*sink)(piece);
  }
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* receiver = static_cast<Receiver*>(user);
  try {
    receiver->take(std::string_view(data, size * count));
  } catch (...) {
    receiver->failure = std::current_exception();
    return 0;  // ends the transfer with a write error
  }
  return size * count;
}

size_t write_header(char* data, size_t size, size_t count, void* user) {
  auto* receiver = static_cast<Receiver*>(user);
  std::string_view line(data, size * count);
  try {
    // Every answer (1xx, a proxy's CONNECT reply, the final one) starts with
    // its status line; only the last answer's headers are kept.
    if (line.starts_with("HTTP/")) {
      receiver->headers.clear();
      receiver->head_complete = false;
      return size * count;
    }
    if (line == "\r\n" || line == "\n") {
      receiver->head_complete = true;
      return size * count;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return size * count;
    receiver->headers.push_back(HttpHeader{std::string(line.substr(0, colon)),
                                           std::string(trim_ows(line.substr(colon + 1)))});
  } catch (...) {
    receiver->failure = std::current_exception();
    return 0;
  }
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

HttpResult<HopResult> transfer(const Hop& hop, Lane& lane, CURLSH* share,
                               const HttpClientSettings& settings,
                               std::chrono::milliseconds timeout, const HttpRequest& request,
                               std::stop_token stop) {
  CURL* h = lane.easy.get();
  CURLM* multi = lane.multi.get();

  Receiver receiver;
  receiver.easy = h;
  receiver.follows_redirects = request.redirects.max_redirects > 0;
  if (request.on_body) receiver.sink = &request.on_body;

  // POST, PUT and PATCH carry a body by their nature: without one they are
  // sent with "Content-Length: 0", or a server would wait for a body.
  const bool sends_body =
      hop.body || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";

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
  if (sends_body && !has_content_type) append("Content-Type:");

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
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &receiver);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &receiver);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && !hop.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (sends_body) {
      static constexpr char kEmpty[] = "";
      const char* data = hop.body ? hop.body->data() : kEmpty;
      const std::size_t size = hop.body ? hop.body->size() : 0;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    return std::unexpected(HttpError{HttpErrorKind::Other, "failed to start the request"});
  }
  // Leaving the multi handle before the end of the transfer closes the
  // connection; after it, the connection stays in the lane for reuse.
  MultiMembership membership{multi, h};
  // Declared after the membership, so it is gone before the handle leaves.
  std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });

  const auto failed = [&](HttpError error) {
    error.status = receiver.final_status();
    return std::unexpected(std::move(error));
  };

  for (;;) {
    if (stop.stop_requested()) return failed(cancelled_error(hop.url));
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (receiver.failure) std::rethrow_exception(receiver.failure);
    if (mc != CURLM_OK) return failed(HttpError{HttpErrorKind::Other, curl_multi_strerror(mc)});
    if (running == 0) break;
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return failed(HttpError{HttpErrorKind::Other, curl_multi_strerror(mc)});
  }

  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
  }
  if (code != CURLE_OK) return failed(classify(code, hop.url, error_buffer.data()));

  receiver.finish();
  HopResult result;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  result.url = effective != nullptr ? effective : hop.url;
  char* redirect = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect != nullptr) result.redirect_url = redirect;
  result.headers = std::move(receiver.headers);
  result.body = std::move(receiver.body);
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
    std::unique_ptr<Lane> lane = shared_->take();
    auto done = transfer(hop, *lane, shared_->share.get(), settings_, left, request, stop);
    shared_->give_back(std::move(lane));
    if (!done) return std::unexpected(std::move(done.error()));

    if (!is_redirect_status(done->status) || done->redirect_url.empty() ||
        request.redirects.max_redirects <= 0) {
      HttpResponse response;
      response.status = done->status;
      response.body = std::move(done->body);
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
