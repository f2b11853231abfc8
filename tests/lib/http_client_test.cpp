/*
 * Tests drive HttpClient::perform against local ScriptedServer instances and check what the server
 * saw: headers, methods, bodies, redirect handling with credential stripping and connection reuse.
 * A failure comes back as an error value whose kind (Other, Connect, Timeout, Cancelled) and
 * optional status the tests inspect. Header and method checks happen before anything is sent. A
 * body is either gathered into response.body or, when on_body is set, streamed in pieces of whole
 * UTF-8 characters. decode_http_text and HttpTextDecoder are held to the same output for every way
 * of splitting the input, and sleep_for must end early on a stop token.
 */
#include "lib/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/text.h"
#include "support/scripted_server.h"

namespace korvale {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;

// Only URL and method are set; every other request field keeps its default.
HttpRequest make_request(std::string url, std::string method = "GET") {
  HttpRequest request;
  request.url = std::move(url);
  request.method = std::move(method);
  return request;
}

TEST(HttpClient, SendsMethodBodyUserAgentAndNoAddedContentTypeOrExpect) {
  ScriptedServer server;
  server.route("POST", "/echo", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  HttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/echo");
  request.headers = {{"X-One", "1"}};
  request.body = std::string(4000, 'a');  // over 1 KB: must not wait for 100-continue

  // perform returns a value with has_value on success and error() carrying a message on failure.
  auto response = client.perform(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& req = seen[0];
  EXPECT_EQ(req.body, std::string(4000, 'a'));
  // The client adds its own User-Agent next to the caller's headers.
  EXPECT_EQ(req.get_header_value("User-Agent"), "korvale-zontrel/0.1");
  EXPECT_EQ(req.get_header_value("X-One"), "1");
  // A body with no caller Content-Type gets none added, and no Expect header is sent, so the
  // 4000-byte body is not delayed.
  EXPECT_FALSE(req.has_header("Content-Type"));
  EXPECT_FALSE(req.has_header("Expect"));
}

TEST(HttpClient, CustomMethodAndHeadWithoutBodyWait) {
  ScriptedServer server;
  server.route("DELETE", "/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("deleted", "text/plain");
  });
  server.route("GET", "/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("a body that HEAD must not wait for", "text/plain");
  });
  HttpClient client;
  auto del = client.perform(make_request(server.url("/x"), "DELETE"));
  ASSERT_TRUE(del.has_value()) << del.error().message;
  EXPECT_EQ(del->body, "deleted");

  // The GET route also answers HEAD; the 5 s timeout turns a wait for a body that never comes into
  // a failure instead of a hang.
  HttpRequest head_request = make_request(server.url("/x"), "HEAD");
  head_request.timeout = 5s;
  auto head = client.perform(head_request);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 200);
  // The GET handler sets content, but the HEAD response body is empty.
  EXPECT_EQ(head->body, "");
}

struct BadHeaderCase {
  const char* label;
  HttpHeader header;
};

class HttpClientBadHeader : public ::testing::TestWithParam<BadHeaderCase> {};

// Each case holds one header that must be refused.
TEST_P(HttpClientBadHeader, IsRefusedBeforeAnythingIsSent) {
  ScriptedServer server;
  HttpClient client;
  HttpRequest request = make_request(server.url("/"));
  request.headers = {GetParam().header};
  auto response = client.perform(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Other);
  // A request count of 0 shows the header check runs before any connection is made.
  EXPECT_EQ(server.request_count(), 0u);
}

// Values with CR, LF or NUL could split the header line, and names with a colon, a space or
// nothing cannot form a field name.
INSTANTIATE_TEST_SUITE_P(Values, HttpClientBadHeader,
                         ::testing::Values(BadHeaderCase{"cr", {"X-A", "a\rInjected: 1"}},
                                           BadHeaderCase{"lf", {"X-A", "a\nInjected: 1"}},
                                           BadHeaderCase{"crlf",
                                                         {"X-A", "a\r\n\r\nGET / HTTP/1.1"}},
                                           BadHeaderCase{"nul", {"X-A", std::string("a\0b", 3)}},
                                           BadHeaderCase{"name_colon", {"X-A: b", "c"}},
                                           BadHeaderCase{"name_space", {"X A", "c"}},
                                           BadHeaderCase{"name_empty", {"", "c"}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(HttpClient, RefusesMethodThatIsNotAToken) {
  HttpClient client;
  // The method holds a space and CRLF, so it is not a token; the kind Other rather than Connect
  // shows the check comes before connecting.
  auto response = client.perform(make_request("http://127.0.0.1:1/", "GET /evil HTTP/1.1\r\n"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Other);
}

TEST(HttpClient, ClassifiesRefusedConnectionAsConnectFailure) {
  // A port taken and given back without listening: connecting is refused.
  int port = 0;
  {
    // Binding to port 0 lets the system pick a free loopback port; getsockname reads it back, and
    // close gives it up without ever listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  HttpClient client;
  auto response = client.perform(make_request("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Connect) << response.error().message;
  // The connect message names the host, and status is empty because no response arrived.
  EXPECT_NE(response.error().message.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(response.error().status, std::nullopt);
}

TEST(HttpClient, ClassifiesRequestTimeOutAndHonoursPerRequestTimeOut) {
  ScriptedServer server;
  std::atomic<bool> release{false};
  server.route("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    // The handler sleeps up to 500 × 10 ms = 5 s, ending early once release is set so the server
    // thread can finish.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    res.set_content("late", "text/plain");
  });
  HttpClient client;  // 600 s by default: the request's own 300 ms must win
  HttpRequest request = make_request(server.url("/slow"));
  request.timeout = 300ms;
  auto response = client.perform(request);
  // release is set only after perform returns, so the still-sleeping handler stops soon after.
  release = true;
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout) << response.error().message;
}

TEST(HttpClient, UnusableUrlIsOtherFailure) {
  HttpClient client;
  // Text that is not a URL and the ftp and file schemes are all refused as Other.
  for (const char* url : {"not a url", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    auto response = client.perform(make_request(url));
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_EQ(response.error().kind, HttpErrorKind::Other) << url;
  }
}

TEST(HttpClient, CancellationEndsARequestWhoseBodyNeverEnds) {
  ScriptedServer server;
  std::atomic<bool> done{false};
  server.route("GET", "/stream", [&](const httplib::Request&, httplib::Response& res) {
    // The provider writes one byte every 20 ms and continues until done, so the body never ends by
    // itself.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(20ms);
      sink.write("x", 1);
      return !done.load();
    });
  });
  HttpClient client;
  std::stop_source source;
  // The jthread requests stop after about 300 ms and is joined when it goes out of scope.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    source.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto response = client.perform(make_request(server.url("/stream")), source.get_token());
  auto took = std::chrono::steady_clock::now() - start;
  done = true;
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Cancelled);
  // The 5 s bound shows the stop token breaks off the read instead of waiting for the body or a
  // timeout.
  EXPECT_LT(took, 5s);
}

TEST(HttpClient, AlreadyStoppedTokenSendsNothing) {
  ScriptedServer server;
  HttpClient client;
  std::stop_source source;
  source.request_stop();
  // With stop already requested, perform returns a cancelled error without contacting the server.
  auto response = client.perform(make_request(server.url("/")), source.get_token());
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().is_cancelled());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, CrossOriginRedirectDropsCredentialsButKeepsOtherHeaders) {
  ScriptedServer target;
  target.route("GET", "/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("landed", "text/plain");
  });
  ScriptedServer origin;
  // Capturing target gives an absolute Location on another server's port, which makes the hop
  // cross-origin.
  origin.route("POST", "/start", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", target.url("/landing"));
  });
  HttpClient client;
  HttpRequest request = make_request(origin.url("/start"), "POST");
  // Both credential headers must be removed on the cross-origin hop, while the third header is
  // kept.
  request.headers = {{"x-api-key", "secret-token-1234"},
                     {"Authorization", "Bearer secret-token-1234"},
                     {"anthropic-version", "2023-06-01"}};
  request.body = "{}";
  auto response = client.perform(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "landed");
  // response->url reports the final URL after redirects.
  EXPECT_EQ(response->url, target.url("/landing"));
  const auto seen = target.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& req = seen[0];
  EXPECT_EQ(req.method, "GET");  // 302 after POST turns into GET
  EXPECT_FALSE(req.has_header("x-api-key"));
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_EQ(req.get_header_value("anthropic-version"), "2023-06-01");
}

TEST(HttpClient, SameOriginRedirectKeepsCredentialsAndBodyFor307) {
  ScriptedServer server;
  server.route("POST", "/start", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    // A relative Location resolves against the same origin.
    res.set_header("Location", "/next");
  });
  server.route("POST", "/next", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  HttpClient client;
  HttpRequest request = make_request(server.url("/start"), "POST");
  request.headers = {{"x-api-key", "secret-token-1234"}};
  request.body = "payload";
  auto response = client.perform(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  const auto seen = server.requests("/next");
  ASSERT_EQ(seen.size(), 1u);
  // On a same-origin 307 the method, body and credentials are all kept.
  EXPECT_EQ(seen[0].get_header_value("x-api-key"), "secret-token-1234");
  EXPECT_EQ(seen[0].body, "payload");
}

TEST(HttpClient, RedirectsCanBeLeftUnfollowedAndAreBounded) {
  ScriptedServer server;
  server.route("GET", "/loop", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/loop");
  });
  HttpClient client;
  HttpRequest no_follow = make_request(server.url("/loop"));
  // With max_redirects 0 the 301 itself comes back as a success.
  no_follow.redirects.max_redirects = 0;
  auto unfollowed = client.perform(no_follow);
  ASSERT_TRUE(unfollowed.has_value());
  EXPECT_EQ(unfollowed->status, 301);

  // With the default settings the self-redirect reaches the limit and fails as Other with a "too
  // many redirects" message.
  auto looped = client.perform(make_request(server.url("/loop")));
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().kind, HttpErrorKind::Other);
  EXPECT_NE(looped.error().message.find("too many redirects"), std::string::npos);
}

TEST(HttpClient, DecodesBodyByResponseCharset) {
  ScriptedServer server;
  server.route("GET", "/gbk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("\xC4\xE3\xBA\xC3", "text/plain; charset=GBK");  // 你好
  });
  HttpClient client;
  auto response = client.perform(make_request(server.url("/gbk")));
  ASSERT_TRUE(response.has_value());
  // The body is converted to UTF-8 using the charset from Content-Type, while the header stays as
  // sent; the lookup uses the lowercase name.
  EXPECT_EQ(response->body, "你好");
  EXPECT_EQ(response->header("content-type"), "text/plain; charset=GBK");
}

struct DecodeCase {
  const char* label;
  std::string bytes;
  std::string content_type;
  std::string expected;
};

class DecodeHttpText : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeHttpText, Decodes) {
  EXPECT_EQ(decode_http_text(GetParam().bytes, GetParam().content_type), GetParam().expected);
}

// Per the labels: no charset means UTF-8 with malformed bytes replaced; ISO-8859-1 is read as
// windows-1252; quoted names and unknown charsets are covered; a UTF-8 BOM overrides the declared
// charset and is stripped; a UTF-16LE BOM is honoured with no header.
INSTANTIATE_TEST_SUITE_P(
    Values, DecodeHttpText,
    ::testing::Values(DecodeCase{"no_charset_is_utf8", "h\xC3\xA9", "text/plain", "h\xC3\xA9"},
                      DecodeCase{"no_header_malformed",
                                 "a\xFF"
                                 "b",
                                 "",
                                 "a\xEF\xBF\xBD"
                                 "b"},
                      DecodeCase{"latin1_is_windows1252", "caf\xE9 \x80",
                                 "text/html; charset=ISO-8859-1", "caf\xC3\xA9 \xE2\x82\xAC"},
                      DecodeCase{"quoted_charset", "\xC4\xE3", "text/plain; charset=\"gbk\"", "你"},
                      DecodeCase{"unknown_charset_is_utf8", "ok\xFF", "text/plain; charset=no-such",
                                 "ok\xEF\xBF\xBD"},
                      DecodeCase{"gbk_malformed_byte", "\xC4\xE3\xFF", "text/plain;charset=gbk",
                                 "你\xEF\xBF\xBD"},
                      DecodeCase{"utf8_bom_stripped", "\xEF\xBB\xBFhi", "text/plain; charset=gbk",
                                 "hi"},
                      DecodeCase{"utf16le_bom", std::string("\xFF\xFEh\0i\0", 6), "", "hi"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HttpClient, ConcurrentRequestsShareTheClient) {
  ScriptedServer server;
  server.route("GET", "/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("i"), "text/plain");
  });
  HttpClient client;
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    // Thread t sends tags t*100+i, so thread 2's fourth request sends "203"; 60 matches mean no
    // response reached the wrong caller.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string tag = std::to_string(t * 100 + i);
        auto r = client.perform(make_request(server.url("/n?i=" + tag)));
        if (r && r->body == tag) ++ok;
      }
    });
  }
  // Clearing the vector joins every jthread before ok is read.
  threads.clear();
  EXPECT_EQ(ok.load(), 60);
}

TEST(HttpClient, BodylessPostPutAndPatchSendContentLengthZero) {
  ScriptedServer server;
  const auto handler = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  };
  server.route("POST", "/x", handler);
  server.route("PUT", "/x", handler);
  server.route("PATCH", "/x", handler);
  HttpClient client;
  for (const char* method : {"POST", "PUT", "PATCH"}) {
    auto response = client.perform(make_request(server.url("/x"), method));
    ASSERT_TRUE(response.has_value()) << method << ": " << response.error().message;
    EXPECT_EQ(response->body, "ok");
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& req : seen) {
    // Bodyless POST, PUT and PATCH must send Content-Length 0 with no Content-Type, Expect or
    // Transfer-Encoding.
    EXPECT_EQ(req.get_header_value("Content-Length"), "0") << req.method;
    EXPECT_FALSE(req.has_header("Content-Type")) << req.method;
    EXPECT_FALSE(req.has_header("Expect")) << req.method;
    EXPECT_FALSE(req.has_header("Transfer-Encoding")) << req.method;
    EXPECT_EQ(req.body, "");
  }
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[2].method, "PATCH");
}

TEST(HttpClient, BodyThatBreaksOffKeepsTheStatus) {
  ScriptedServer server;
  // Promises 1,000 bytes, writes a few and closes the connection.
  server.route("GET", "/short", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content_provider(1000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("partial", 7);
      // Returning false after 7 of the 1,000 promised bytes makes the server cut the connection.
      return false;
    });
  });
  server.route("GET", "/short-chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // Only the first call writes; the next returns false, ending the chunked stream without its
      // closing chunk.
      if (offset > 0) return false;
      sink.write("partial", 7);
      return true;
    });
  });
  HttpClient client;
  auto response = client.perform(make_request(server.url("/short")));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Other) << response.error().message;
  // The error keeps the 201 status that arrived before the body broke.
  EXPECT_EQ(response.error().status, 201);

  std::string streamed;
  HttpRequest chunked = make_request(server.url("/short-chunked"));
  chunked.on_body = [&](std::string_view text) { streamed += text; };
  auto broken = client.perform(chunked);
  ASSERT_FALSE(broken.has_value());
  // With a streaming sink the broken chunked body fails too, and still reports status 200.
  EXPECT_EQ(broken.error().status, 200) << broken.error().message;
}

TEST(HttpClient, TimeOutWhileReadingTheBodyKeepsTheStatus) {
  ScriptedServer server;
  std::atomic<bool> done{false};
  server.route("GET", "/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("x", 1);
        return true;
      }
      // After the first byte the provider writes nothing, so the read stalls until the 300 ms
      // timeout.
      std::this_thread::sleep_for(10ms);
      return !done.load();
    });
  });
  HttpClient client;
  HttpRequest request = make_request(server.url("/stall"));
  request.timeout = 300ms;
  auto response = client.perform(request);
  done = true;
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().is_timeout()) << response.error().message;
  // The timeout error carries the status already received.
  EXPECT_EQ(response.error().status, 200);
}

// The byte at `offset` of a generated body: printable ASCII, no pattern
// aligned with any buffer size.
char body_byte(std::size_t offset) {
  // For offset o the byte is '!' + (7o + o/97) % 90, within '!'..'z'; offset 100 gives (700 + 1) %
  // 90 = 71, so '!' + 71 = 'h'.
  return static_cast<char>('!' + (offset * 7 + offset / 97) % 90);
}

TEST(HttpClient, StreamsALargeBodyToTheSinkPieceByPiece) {
  // 50 << 20 bytes is 50 MiB.
  constexpr std::size_t kSize = 50u << 20;
  ScriptedServer server;
  server.route("GET", "/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= kSize) {
        sink.done();
        return true;
      }
      // Blocks of 64 KiB + 3 bytes do not line up with power-of-two buffers; the last block is cut
      // to what remains.
      std::string block(std::min<std::size_t>(64 * 1024 + 3, kSize - offset), '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = body_byte(offset + i);
      sink.write(block.data(), block.size());
      return true;
    });
  });
  HttpClient client;
  std::size_t received = 0;
  std::size_t largest_piece = 0;
  std::size_t mismatches = 0;
  HttpRequest request = make_request(server.url("/big"));
  request.on_body = [&](std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Each byte is checked against body_byte at its absolute offset, so any lost, repeated or
      // reordered byte counts as a mismatch.
      if (text[i] != body_byte(received + i)) ++mismatches;
    }
    received += text.size();
    largest_piece = std::max(largest_piece, text.size());
  };
  auto response = client.perform(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  // When on_body is set, response->body stays empty.
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(mismatches, 0u);
  // Pieces are what one read gives, never the body gathered up.
  EXPECT_LE(largest_piece, 1u << 20);
}

TEST(HttpClient, StreamedBodyIsDecodedWholeCharactersAtATimeAndSkipsRedirects) {
  ScriptedServer server;
  // 你好, then a malformed byte, sent one byte per chunk in GBK.
  const std::string gbk = "\xC4\xE3\xBA\xC3\xFF";
  server.route("GET", "/gbk", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain; charset=gbk",
                                     [&](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= gbk.size()) {
                                         sink.done();
                                       } else {
                                         // Sending one byte per chunk splits each two-byte GBK
                                         // character across reads.
                                         sink.write(gbk.data() + offset, 1);
                                       }
                                       return true;
                                     });
  });
  server.route("GET", "/hop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/gbk");
    // The redirect's own body must never reach on_body.
    res.set_content("the redirect's own body", "text/plain");
  });
  HttpClient client;
  std::vector<std::string> pieces;
  HttpRequest request = make_request(server.url("/hop"));
  request.on_body = [&](std::string_view text) { pieces.emplace_back(text); };
  auto response = client.perform(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  std::string joined;
  for (const std::string& piece : pieces) {
    // Every piece must be valid UTF-8 by itself, so the decoder holds back partial characters
    // until they complete.
    EXPECT_TRUE(is_valid_utf8(piece));
    joined += piece;
  }
  EXPECT_EQ(joined, "你好\xEF\xBF\xBD");

  // Without a sink the same answer arrives whole.
  auto whole = client.perform(make_request(server.url("/hop")));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body, "你好\xEF\xBF\xBD");
}

TEST(HttpClient, ExceptionFromTheSinkEndsTheRequestAndLeavesPerform) {
  ScriptedServer server;
  server.route("GET", "/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("body", "text/plain");
  });
  HttpClient client;
  HttpRequest request = make_request(server.url("/x"));
  request.on_body = [](std::string_view) { throw std::runtime_error("sink failed"); };
  // An exception from on_body leaves perform as an exception, not as an error value.
  EXPECT_THROW((void)client.perform(request), std::runtime_error);
  // The client stays usable.
  auto again = client.perform(make_request(server.url("/x")));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "body");
}

TEST(HttpClient, ReusesTheConnectionOfAnEarlierRequest) {
  ScriptedServer server(/*keep_alive=*/true);
  server.route("GET", "/n", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("n", "text/plain");
  });
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    auto response = client.perform(make_request(server.url("/n")));
    ASSERT_TRUE(response.has_value()) << response.error().message;
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The same client port on all three requests shows one connection served them.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

struct StreamCase {
  const char* label;
  std::string bytes;
  std::string content_type;
};

class HttpTextDecoderSplit : public ::testing::TestWithParam<StreamCase> {};

TEST_P(HttpTextDecoderSplit, GivesTheWholeDecodingHoweverTheBytesAreSplit) {
  const StreamCase& c = GetParam();
  const std::string whole = decode_http_text(c.bytes, c.content_type);
  // Every cut from 0 to the full length splits the input into two feeds; each feed's output must
  // be valid UTF-8, and the three outputs together must match decoding the whole input at once.
  for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
    HttpTextDecoder decoder(c.content_type);
    std::string first, second, last;
    decoder.feed(std::string_view(c.bytes).substr(0, cut), first);
    decoder.feed(std::string_view(c.bytes).substr(cut), second);
    // finish writes out whatever the decoder still holds, such as an incomplete trailing sequence.
    decoder.finish(last);
    EXPECT_TRUE(is_valid_utf8(first)) << "cut " << cut;
    EXPECT_TRUE(is_valid_utf8(second)) << "cut " << cut;
    EXPECT_EQ(first + second + last, whole) << "cut " << cut;
  }
  HttpTextDecoder decoder(c.content_type);
  std::string out;
  // Feeding one byte at a time, each feed's new output must also be valid UTF-8 by itself.
  for (char byte : c.bytes) {
    const std::size_t before = out.size();
    decoder.feed(std::string_view(&byte, 1), out);
    EXPECT_TRUE(is_valid_utf8(std::string_view(out).substr(before)));
  }
  decoder.finish(out);
  EXPECT_EQ(out, whole);
}

// Per the labels, the cases cover malformed UTF-8, BOM prefixes that stop short or diverge, UTF-16
// in both byte orders, GBK, four-byte GB18030, ISO-2022-JP escapes, an unknown charset and empty
// input.
INSTANTIATE_TEST_SUITE_P(
    Values, HttpTextDecoderSplit,
    ::testing::Values(
        StreamCase{"utf8_mixed", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z", "text/plain"},
        StreamCase{"utf8_malformed", "a\xE4\xB8 \xF0\x9F\x98\xC3\xFF\xED\xA0\x80\xE4", ""},
        StreamCase{"utf8_bom", "\xEF\xBB\xBF\xC4\xE3", "text/plain; charset=gbk"},
        StreamCase{"bom_prefix_only", "\xEF\xBB", "text/plain; charset=gbk"},
        StreamCase{"bom_like_start", "\xEF\xBBx\xC4\xE3", "text/plain; charset=gbk"},
        StreamCase{"ff_alone", "\xFF", ""},
        StreamCase{"utf16le_bom", std::string("\xFF\xFEh\0i\0=\xD8\x00\xDE\x01", 11), ""},
        StreamCase{"utf16be_bom", std::string("\xFE\xFF\0h\xD8=\xDE\x00\0", 9), ""},
        StreamCase{"gbk", "\xC4\xE3\xBA\xC3\xFFok\xC4", "text/plain; charset=GBK"},
        StreamCase{"gb18030_four_bytes", "\x81\x30\x81\x30x\x81\x30\x81",
                   "text/html;charset=gb18030"},
        StreamCase{"latin1", "caf\xE9 \x80", "text/html; charset=ISO-8859-1"},
        StreamCase{"iso2022jp", "\x1B$B$3$s\x1B(Bok", "text/plain; charset=iso-2022-jp"},
        StreamCase{"unknown_charset", "ok\xFF\xC3\xA9", "text/plain; charset=no-such"},
        StreamCase{"empty", "", "text/plain; charset=gbk"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SleepFor, CompletesWhenNotStoppedAndEndsAtOnceWhenStopped) {
  // sleep_for returns true when the whole time passes, and false when a stop ends it.
  EXPECT_TRUE(sleep_for(10ms, {}));

  std::stop_source source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  // Stop comes after about 100 ms of a 60 s sleep; the 5 s bound shows the sleep ends soon after
  // stop is requested.
  EXPECT_FALSE(sleep_for(60s, source.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace korvale
