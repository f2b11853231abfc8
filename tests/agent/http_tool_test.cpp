#include "agent/http_tool.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "support/reference_cut.h"

namespace korvale {
namespace {

using testing::reference_truncate_middle;

Url url(const std::string& text) {
  auto parsed = parse_url(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Url{});
}

TEST(HttpMethod, UpperCasesFullUnicode) {
  EXPECT_EQ(upper_case_method("get"), "GET");
  EXPECT_EQ(upper_case_method("Purge"), "PURGE");
  EXPECT_EQ(upper_case_method("straße"), "STRASSE");
  EXPECT_EQ(upper_case_method("é"), "É");
  EXPECT_EQ(upper_case_method("ﬁx"), "FIX");
  // Greek with a subscript iota, and letters without a precomposed capital.
  EXPECT_EQ(upper_case_method("\u1FB3"), "\u0391\u0399");
  EXPECT_EQ(upper_case_method("\u1F80"), "\u1F08\u0399");
  EXPECT_EQ(upper_case_method("\u03B0"), "\u03A5\u0308\u0301");
  EXPECT_EQ(upper_case_method("\u1FF6"), "\u03A9\u0342");
}

TEST(HttpMethod, AcceptsAnyTokenOnly) {
  for (const char* ok : {"GET", "PURGE", "M-SEARCH", "X!#$%&'*+.^_`|~1"}) {
    EXPECT_TRUE(is_http_method_token(ok)) << ok;
  }
  for (const char* bad : {"", "GE T", "GET\r\n", "GET:", "GÉT", "(GET)"}) {
    EXPECT_FALSE(is_http_method_token(bad)) << bad;
  }
}

TEST(HttpStatusLine, UsesRegisteredPhrases) {
  EXPECT_EQ(http_status_line(200), "200 OK");
  EXPECT_EQ(http_status_line(404), "404 Not Found");
  EXPECT_EQ(http_status_line(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_line(599), "599 <unknown status code>");
}

struct HostCase {
  const char* url;
  std::vector<std::string> domains;
  bool allowed;
};

class HostAllowedTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostAllowedTest, FollowsTheDomainRules) {
  const HostCase& c = GetParam();
  EXPECT_EQ(host_allowed(url(c.url), c.domains), c.allowed) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostAllowedTest,
    ::testing::Values(HostCase{"https://example.com/", {" *.*.Example.COM  "}, true},
                      HostCase{"https://api.example.com/x", {" *.Example.COM "}, true},
                      HostCase{"https://a.b.example.com/", {"example.com"}, true},
                      HostCase{"https://badexample.com/", {"example.com"}, false},
                      HostCase{"https://example.com.evil.net/", {"example.com"}, false},
                      HostCase{"https://example.com/", {"*.", "", "  "}, false},
                      HostCase{"https://example.com/", {}, false},
                      HostCase{"http://127.0.0.1:8080/", {"127.0.0.1"}, true},
                      HostCase{"http://[::1]/", {"[::1]"}, true},
                      HostCase{"http://[::1]/", {"::1"}, false},
                      HostCase{"https://other.org/", {"example.com", "other.org"}, true},
                      // A capital I with a dot lower-cases to "i" and a combining
                      // dot, so it never stands for a plain "i".
                      HostCase{"https://ibm.com/", {"\u0130bm.com"}, false},
                      HostCase{"https://kelvin.com/", {"\u212Aelvin.com"}, true}));

TEST(ResolveRedirect, ResolvesAbsoluteAndRelativeLocations) {
  const Url base = url("http://example.com:8080/a/b/c?q=1");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://other.org/x", "https://other.org/x"},
      {"//other.org/y", "http://other.org/y"},
      {"/root", "http://example.com:8080/root"},
      {"sibling", "http://example.com:8080/a/b/sibling"},
      {"../up", "http://example.com:8080/a/up"},
      {"?q=2", "http://example.com:8080/a/b/c?q=2"},
      {"  /trimmed  ", "http://example.com:8080/trimmed"},
  };
  for (const auto& [location, expected] : cases) {
    const auto resolved = resolve_redirect(base, location);
    ASSERT_TRUE(resolved.has_value()) << location;
    EXPECT_EQ(resolved->href, expected) << location;
  }
  EXPECT_FALSE(resolve_redirect(base, "ftp://example.com/file").has_value());
  EXPECT_FALSE(resolve_redirect(base, "javascript:alert(1)").has_value());
}

TEST(CutBody, EqualsTruncateMiddleOfTheWholeBody) {
  std::mt19937 random(7);
  const std::vector<std::string> alphabet = {"a", "é", "中", "😀", "\n"};
  for (std::size_t length : {0u, 1u, 1999u, 2000u, 2001u, 6667u, 19999u, 20000u, 20001u, 26666u,
                             26667u, 26668u, 50000u}) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    BoundedText buffer = http_body_buffer();
    for (std::size_t pos = 0; pos < text.size();) buffer.push(next_char(text, pos));
    for (std::size_t limit : {kHttpEventLimit, kHttpResultLimit}) {
      EXPECT_EQ(cut_body(buffer, limit), reference_truncate_middle(text, limit))
          << "length " << length << " limit " << limit;
    }
  }
}

}  // namespace
}  // namespace korvale
