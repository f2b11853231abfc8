#pragma once
// A URL parser after the WHATWG URL Standard, for absolute http and https URLs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvale {

// A parsed http(s) URL. Every part is in its serialised, normalised form.
struct Url {
  std::string href;                     // the whole serialisation
  std::string scheme;                   // "http" or "https"
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::string host;                     // domain in ASCII, dotted IPv4, or IPv6 in brackets
  std::optional<std::uint16_t> port;    // none when absent or the scheme's default
  std::string path;                     // begins with "/"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
};

enum class UrlError {
  Invalid,            // the text is no valid absolute URL
  UnsupportedScheme,  // a syntactically valid scheme other than http or https
};

// Parses `input` as an absolute URL with the scheme http or https, as the
// WHATWG URL Standard's basic URL parser does without a base. Any other
// scheme is UnsupportedScheme (its remainder is not checked).
[[nodiscard]] std::expected<Url, UrlError> parse_url(std::string_view input);

}  // namespace korvale
