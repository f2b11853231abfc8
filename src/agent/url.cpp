/*
 * Parses an absolute http or https URL into scheme, userinfo, host, port, path, query and
 * fragment, and rebuilds a normalised href from those parts, in the manner of the WHATWG URL
 * Standard for special schemes. Hosts in brackets go to the IPv6 parser; all others are
 * percent-decoded, mapped to ASCII with libidn2 when needed, and turned into dotted IPv4 when they
 * end in a number. Each component is percent-encoded with its own set. A scheme other than http or
 * https gives UnsupportedScheme, and every other failure gives Invalid.
 */
#include "agent/url.h"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/text.h"

namespace korvale {

namespace {

using Unexpected = std::unexpected<UrlError>;

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Valid only for a character that passed is_ascii_hex; OR-ing 0x20 lower-cases A to F, so 'C'
// gives 12.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
// Only ASCII letters change, so bytes of UTF-8 sequences pass through untouched.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// The percent-encode sets. Bytes of non-ASCII characters are always encoded.
enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char b, EncodeSet set) {
  if (b <= 0x1F || b >= 0x7F) return true;  // the C0 control percent-encode set
  switch (set) {
    case EncodeSet::Fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::SpecialQuery:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
    case EncodeSet::Path:
    case EncodeSet::Userinfo:
      if (b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '`' ||
          b == '{' || b == '}') {
        return true;
      }
      return set == EncodeSet::Userinfo && (b == '/' || b == ':' || b == ';' || b == '=' ||
                                            b == '@' || (b >= '[' && b <= '^') || b == '|');
  }
  return false;
}

// Each encoded byte becomes '%' and two upper-case hex digits: a space gives %20, the byte 0xC3
// gives %C3.
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (in_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
}

// Decodes %XY only when two hex digits follow; any other '%' is copied as it stands, so "%zz"
// stays "%zz". The result may hold any byte, including invalid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
        is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// --- IPv4 ---------------------------------------------------------------

// The IPv4 number parser: decimal, 0x-hex or 0-octal; saturates far above
// 2^32 so that long inputs still compare as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // "0x1F" reads as hex 31 and "017" as octal 15; a bare "0" stays decimal, and "0x" alone leaves
  // an empty part that reads as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Saturating at 2^40 keeps the value from wrapping, and any later range check still rejects
    // it.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Always returns at least one part: "a..b" gives "a", "", "b", and a trailing dot adds a final
// empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One trailing dot is ignored. The last label decides: "example.0x10" ends in a number,
// "example.com" does not, and "." does not.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // At most four numbers; more, or any part that is not a number, makes the host invalid.
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every number but the last must fit one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number must fit the bytes left over: with n numbers it must be below 2^(8·(5−n)), so
  // with one number below 2^32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// --- IPv6 ---------------------------------------------------------------

std::optional<std::string> parse_ipv6(std::string_view in) {
  // Eight 16-bit pieces, the index of the next one, and where "::" sat, or -1 when there was none.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? in[i] : -1; };

  // A leading ':' is only allowed as the start of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits per piece; a fifth is neither ':' nor the end, so "12345::" fails
    // below.
    while (length < 4 && at(p) != -1 && is_ascii_hex(in[p])) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++length;
    }
    // A dot after the digits means an embedded IPv4 tail: the digits are read again as decimal,
    // and two pieces must still be free, so piece may not exceed 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(in[p])) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(in[p])) {
          const int number = in[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' at the very end fails.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after "::" to the end of the address. For "1::2", compress is 2 and
  // piece 3, so address[2] is swapped into address[7], giving 1,0,0,0,0,0,0,2.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  // After "::" is written, ignore0 skips the rest of that zero run; [1,0,0,0,0,0,0,2] prints as
  // "[1::2]" and [1,0,0,0,0,0,0,0] as "[1::]".
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    unsigned v = address[i];
    // Lower-case hex without leading zeros: 0x00ab prints as "ab", and zero as "0".
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- Domains --------------------------------------------------------------

bool is_forbidden_domain_byte(unsigned char b) {
  // Controls, space, DEL and the listed punctuation; '.' is allowed, while '%' is not, so a
  // percent sign left after decoding fails.
  if (b <= 0x20 || b == 0x7F) return true;
  switch (b) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Releases the buffer libidn2 allocates, on every return path.
struct IdnFree {
  void operator()(char* p) const { idn2_free(p); }
};

// "Example.COM" is ASCII with no xn-- label, so it only becomes "example.com"; any non-ASCII byte
// or xn-- label sends the original text to libidn2.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Pure-ASCII domains without an A-label need no IDNA processing; UTS #46
  // would only lower-case them.
  bool plain = true;
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) plain = false;
  }
  std::string lowered;
  for (char c : domain) lowered += ascii_lower(c);
  if (plain) {
    for (std::string_view label : split_dots(lowered)) {
      if (label.starts_with("xn--")) plain = false;
    }
  }
  std::string result;
  if (plain) {
    result = lowered;
  } else {
    // UTS #46 non-transitional processing without the STD3 ASCII rules.
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    std::unique_ptr<char, IdnFree> owned(out);
    // Any libidn2 error code, or no output, makes the host invalid.
    if (rc != IDN2_OK || out == nullptr) return std::nullopt;
    result = out;
    for (char& c : result) c = ascii_lower(c);
  }
  // An empty result and any forbidden byte in the ASCII form both fail.
  if (result.empty()) return std::nullopt;
  for (char c : result) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    // An opening bracket without a closing one fails; "[]" fails in parse_ipv6, which needs eight
    // pieces or a "::".
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  const std::string domain = utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // A host ending in a number must then be a valid IPv4 address: "example.999" fails rather than
  // staying a domain.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- Paths ----------------------------------------------------------------

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Matched after the segment is encoded; '%' is not in the path set, so "%2E" still matches here.
bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignoring_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

std::string parse_path(std::string_view text) {
  // `text` starts after the authority; for special URLs "\" is a separator
  // and a missing leading separator is implied.
  if (!text.empty() && (text[0] == '/' || text[0] == '\\')) text.remove_prefix(1);
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '\\') ++end;
    const bool last = end == text.size();
    std::string segment;
    append_encoded(segment, text.substr(start, end - start), EncodeSet::Path);
    if (is_double_dot(segment)) {
      // ".." at the root has nothing to pop, so a path never climbs above "/".
      if (!segments.empty()) segments.pop_back();
      // A final "." or ".." leaves an empty segment so that the path ends in "/": "/a/b/.." gives
      // "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      // Empty segments in the middle are kept, so "a//b" gives "/a//b"; an empty text gives "/".
      segments.push_back(std::move(segment));
    }
    if (last) break;
    start = end + 1;
  }
  std::string path;
  for (const auto& s : segments) path += "/" + s;
  return path;
}

}  // namespace

std::expected<Url, UrlError> parse_url(std::string_view raw) {
  // Strip leading and trailing C0 controls and spaces, then every tab and
  // newline anywhere; the text is read as UTF-8 with replacement, as a
  // JavaScript string would hold it.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  for (char c : utf8_lossy(raw.substr(b, e - b))) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest = input;

  // Scheme.
  if (rest.empty() || !is_ascii_alpha(rest[0])) return Unexpected(UrlError::Invalid);
  std::size_t i = 0;
  std::string scheme;
  while (i < rest.size() && (is_ascii_alpha(rest[i]) || is_ascii_digit(rest[i]) || rest[i] == '+' ||
                             rest[i] == '-' || rest[i] == '.')) {
    scheme += ascii_lower(rest[i]);
    ++i;
  }
  // Without a ':' after the scheme characters the input fails, so "localhost" alone is Invalid.
  if (i == rest.size() || rest[i] != ':') return Unexpected(UrlError::Invalid);
  // The scheme is already lower-cased, so "HTTPS:" is accepted.
  if (scheme != "http" && scheme != "https") return Unexpected(UrlError::UnsupportedScheme);
  rest.remove_prefix(i + 1);

  // Any run of slashes and backslashes introduces the authority.
  while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);

  // The authority ends at the first '/', '\', '?' or '#', and that character stays in rest.
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority.size());

  Url url;
  url.scheme = scheme;
  // The last '@' ends the userinfo; earlier ones belong to it and are encoded, so "a@b@host" gives
  // the username "a%40b".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // The first ':' splits username from password; later colons are encoded into the password.
    const std::size_t colon = userinfo.find(':');
    append_encoded(url.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      append_encoded(url.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
    }
    authority.remove_prefix(at + 1);
    // "user@" with no host after it fails.
    if (authority.empty()) return Unexpected(UrlError::Invalid);
  }

  // Host and port: the first ":" outside brackets starts the port.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  // Colons inside brackets belong to an IPv6 host, not the port.
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      colon = k;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return Unexpected(UrlError::Invalid);
  auto host = parse_host(host_text);
  if (!host) return Unexpected(UrlError::Invalid);
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(colon + 1);
    // An empty port after ':' is dropped, so "host:" is the same as "host".
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_ascii_digit(c)) return Unexpected(UrlError::Invalid);
        // Checking each digit against 65535 keeps the uint32_t from overflowing; "65536" fails.
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return Unexpected(UrlError::Invalid);
      }
      const std::uint32_t default_port = scheme == "http" ? 80 : 443;
      if (port != default_port) url.port = static_cast<std::uint16_t>(port);
    }
  }

  // Path, query, fragment.
  const std::size_t query_start = rest.find_first_of("?#");
  url.path = parse_path(rest.substr(0, query_start));
  // query_start may be npos, so std::min keeps the prefix removal within rest.
  rest.remove_prefix(std::min(query_start, rest.size()));
  if (!rest.empty() && rest[0] == '?') {
    const std::size_t hash = rest.find('#');
    url.query.emplace();
    // For "?a#b" the hash is at 2 and the query is "a"; without a '#', npos takes everything after
    // the '?'.
    append_encoded(*url.query, rest.substr(1, hash == std::string_view::npos ? hash : hash - 1),
                   EncodeSet::SpecialQuery);
    rest.remove_prefix(std::min(hash, rest.size()));
  }
  if (!rest.empty() && rest[0] == '#') {
    url.fragment.emplace();
    // The fragment takes everything after the '#', including any further '#', which is not in the
    // fragment set.
    append_encoded(*url.fragment, rest.substr(1), EncodeSet::Fragment);
  }

  url.href = url.scheme + "://";
  // Userinfo is written only when one part is non-empty, and an empty password drops its ':', so
  // "user:@h" becomes "user@h".
  if (!url.username.empty() || !url.password.empty()) {
    url.href += url.username;
    if (!url.password.empty()) url.href += ":" + url.password;
    url.href += "@";
  }
  url.href += url.host;
  if (url.port) url.href += ":" + std::to_string(*url.port);
  url.href += url.path;
  if (url.query) url.href += "?" + *url.query;
  if (url.fragment) url.href += "#" + *url.fragment;
  return url;
}

}  // namespace korvale
