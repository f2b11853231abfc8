#include "agent/url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;

// Inputs where parsers commonly go wrong. Node's built-in URL is the oracle.
const std::vector<std::string> kCorpus = {
    "http://example.com",
    "HTTPS://EXAMPLE.COM/A/B?C=D#E",
    "  http://example.com/  ",
    "\x01\x1f http://example.com/x \x7f",
    "http://exa\tmp\nle.com/p\ra/th",
    "http:example.com/a",
    "http:/example.com/a",
    "http:\\\\example.com\\a\\b",
    "https:///\\//example.com",
    "http://example.com:80/",
    "https://example.com:443/",
    "http://example.com:443/",
    "https://example.com:80/",
    "http://example.com:0080/",
    "http://example.com:/",
    "http://example.com:65535/",
    "http://example.com:65536/",
    "http://example.com:8a/",
    "http://example.com:000000000000000000000000008080/",
    "http://:80/",
    "http://",
    "http:",
    "http://?x",
    "http://#x",
    "http://user:pa ss@example.com/",
    "http://us@er:p:w@example.com/",
    "http://@example.com/",
    "http://:@example.com/",
    "http://a:@example.com/",
    "http://:b@example.com/",
    "http://user@/x",
    "http://a@b@c/",
    "http://user:p[]^|;=@example.com/",
    "http://ex%41mple.com/",
    "http://ex%2fmple.com/",
    "http://a%20b/",
    "http://a b/",
    "http://a<b/",
    "http://a^b/",
    "http://a|b/",
    "http://a%25b/",
    "http://a_b*c!d/",
    "http://%ff/",
    "http://ab--cd.com/",
    "http://-a-.com/",
    "http://example.com./",
    "http://example..com/",
    "http://.example.com/",
    "http://xn--a.com/",
    "http://xn--nxasmq6b.com/",
    "http://XN--NXASMQ6B.COM/",
    "http://bücher.de/",
    "http://BÜCHER.de/",
    "http://faß.de/",
    "http://ＥＸＡＭＰＬＥ。com/",
    "http://例子.测试/",
    "http://ﬁ.com/",
    "http://a\u200db.com/",
    "http://%E4%BE%8B%E5%AD%90.com/",
    "http://127.0.0.1/",
    "http://0x7f.1/",
    "http://0x7F.0.0.1/",
    "http://0177.0.0.1/",
    "http://2130706433/",
    "http://017700000001/",
    "http://0x7f000001/",
    "http://127.1/",
    "http://127.0.1/",
    "http://1.2.3.4.5/",
    "http://1.2.3.4./",
    "http://1.2.3.256/",
    "http://256.1.1.1/",
    "http://1.256/",
    "http://1.16777216/",
    "http://4294967295/",
    "http://4294967296/",
    "http://0x100000000/",
    "http://09.1.1.1/",
    "http://0x/",
    "http://0xg.1/",
    "http://1.2.3.09/",
    "http://foo.09/",
    "http://foo.0x4/",
    "http://foo.1a/",
    "http://1.2.3.4.example/",
    "http://999999999999999999999999/",
    "http://[::1]/",
    "http://[::1]:8080/x",
    "http://[::]/",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[1:0:0:0:2:0:0:3]/",
    "http://[1:2:3:4:5:6:7:8]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[1::2::3]/",
    "http://[::ffff:1.2.3.4]/",
    "http://[::1.2.3.4]/",
    "http://[::1.2.3.]/",
    "http://[::1.2.3.4.5]/",
    "http://[::01.2.3.4]/",
    "http://[::256.2.3.4]/",
    "http://[1:2:3:4:5:6:1.2.3.4]/",
    "http://[1:2:3:4:5:6:7:1.2.3.4]/",
    "http://[ABCD:EF01::0]/",
    "http://[0001:00:0::]/",
    "http://[:1]/",
    "http://[1:]/",
    "http://[12345::]/",
    "http://[::1]x/",
    "http://[::1/",
    "http://[www.example.com]/",
    "http://example.com/a/./b/../c",
    "http://example.com/a/%2e/b/%2E%2e/c",
    "http://example.com/a/.%2E/b",
    "http://example.com/../../a",
    "http://example.com/a/..",
    "http://example.com/a/.",
    "http://example.com/a/..?q",
    "http://example.com/./",
    "http://example.com/a//b",
    "http://example.com/a\\b/../c",
    "http://example.com/.../a",
    "http://example.com/a/..%2f/b",
    "http://example.com/p a\"t<h>`{}^|?q",
    "http://example.com/ü/😀",
    "http://example.com/%zz%2",
    "http://example.com/?q= a\"'<>`#f",
    "http://example.com/?q=ü&r=%41",
    "http://example.com/?",
    "http://example.com/#",
    "http://example.com/#f a\"<>`{}ü",
    "http://example.com/#f#g?h",
    "http://example.com/?a?b/../c",
    "http://example.com?q#f",
    "http://example.com#f",
    "http://example.com\\?q",
    "http://a:b@example.com:81/p?q#f",
    "http://user%40x:p%3Aw@example.com/",
    "ftp://example.com/",
    "file:///etc/passwd",
    "javascript:alert(1)",
    "mailto:a@b.c",
    "example.com",
    "//example.com",
    "/path",
    "",
    "   ",
    "1http://x/",
    "ht tp://x/",
    "h+t.t-p://x/",
    "http://x/\xff\xfe",
    "http://ex\xff"
    "ample/",
    "http://😀.com/",
    "http://xn--e28h.com/",
    "http://a_b.中国/",
    "http://ab--c.中国/",
    "http://√.com/",
    "http://Ⅸ.com/",
    "http://-x.中国/",
    "http://x-.中国/",
    "http://xn--zca.com/",
    "http://xn--ss-.com/",
    "http://مثال.إختبار/",
    "http://a.%E3%80%82b/",
    "http://\u00ad.com/",
    "http://a\u00adb.com/",
    "http://example.com:80:90/",
    "http://[::1]:80:90/",
    "https://a.b.c.d.e.f.g/",
    "http://0.0.0.0/",
    "http://0xffffffff/",
    "http://[::127.0.0.1]/",
    "http://[0:0:0:0:0:ffff:7f00:1]/",
    "http://[::a:0:0:b]/",
};

// Names that UTS #46 accepts but the IDNA2008 rules of libidn2 refuse
// (symbols and emoji, hyphens at the ends or in the third and fourth place of
// a label). We must refuse them rather than produce some other host.
const std::vector<std::string> kRefusedByIdn2 = {
    "http://😀.com/",   "http://xn--e28h.com/", "http://ab--c.中国/",  "http://√.com/",
    "http://-x.中国/", "http://x-.中国/",      "http://xn--ss-.com/",
};

std::string node_oracle(const fs::path& corpus_file) {
  const std::string script =
      "const lines = require('fs').readFileSync(process.argv[1], 'utf8').split('\\n');"
      "lines.pop();"
      "for (const l of lines) {"
      "  const input = Buffer.from(l, 'hex').toString('utf8');"
      "  let out;"
      "  try { const u = new URL(input);"
      "    out = (u.protocol === 'http:' || u.protocol === 'https:') ? u.href : 'SCHEME'; }"
      "  catch (e) { out = 'FAIL'; }"
      "  console.log(Buffer.from(out, 'utf8').toString('hex'));"
      "}";
  const std::string command = "node -e \"" + script + "\" " + corpus_file.string();
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  std::string out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  return out;
}

std::string to_hex(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string from_hex(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  }
  return out;
}

TEST(ParseUrl, AgreesWithNodeOnTrickyInputs) {
  if (std::system("node --version > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed; the differential URL test needs it as its oracle";
  }
  testing::TempDir temp;
  const fs::path file = temp.path() / "url-corpus.txt";
  {
    std::ofstream out(file);
    for (const auto& input : kCorpus) out << to_hex(input) << "\n";
  }
  std::istringstream answers(node_oracle(file));
  std::string line;
  std::size_t index = 0;
  while (std::getline(answers, line)) {
    ASSERT_LT(index, kCorpus.size());
    const std::string expected = from_hex(line);
    const std::string& input = kCorpus[index++];
    const auto url = parse_url(input);
    std::string got;
    if (url) {
      got = url->href;
    } else {
      got = url.error() == UrlError::UnsupportedScheme ? "SCHEME" : "FAIL";
    }
    if (std::find(kRefusedByIdn2.begin(), kRefusedByIdn2.end(), input) != kRefusedByIdn2.end()) {
      EXPECT_EQ(got, "FAIL") << "input: " << input;
      continue;
    }
    EXPECT_EQ(got, expected) << "input: " << input;
  }
  EXPECT_EQ(index, kCorpus.size()) << "node answered fewer lines than the corpus has";
}

TEST(ParseUrl, ExposesTheParts) {
  const auto url = parse_url("HTTPS://u:p@Sub.Example.COM:8443/a/../b?x=1#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "sub.example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->href, "https://u:p@sub.example.com:8443/b?x=1#frag");
}

TEST(ParseUrl, Ipv6HostKeepsItsBrackets) {
  const auto url = parse_url("http://[0:0::1]:80/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_FALSE(url->port.has_value());
  EXPECT_FALSE(url->query.has_value());
}

TEST(ParseUrl, OtherSchemesAreToldApartFromGarbage) {
  EXPECT_EQ(parse_url("ftp://example.com/").error(), UrlError::UnsupportedScheme);
  EXPECT_EQ(parse_url("Mailto:x@y").error(), UrlError::UnsupportedScheme);
  EXPECT_EQ(parse_url("example.com/x").error(), UrlError::Invalid);
  EXPECT_EQ(parse_url("http//example.com").error(), UrlError::Invalid);
}

}  // namespace
}  // namespace korvale
