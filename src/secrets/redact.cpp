#include "secrets/redact.h"

namespace korvale {
namespace {

constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022";
constexpr std::size_t kMinSecretBytes = 8;
constexpr std::size_t kShownChars = 4;

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The byte offset where the last `n` characters of `text` begin, or npos when the text
// has `n` characters or fewer. Walking back over continuation bytes never splits a
// character and stays safe on malformed input.
std::size_t start_of_last_chars(std::string_view text, std::size_t n) {
  std::size_t pos = text.size();
  std::size_t seen = 0;
  while (pos > 0) {
    --pos;
    if (!is_continuation(text[pos]) && ++seen == n) {
      // Another character before this one means the text is longer than `n`.
      for (std::size_t i = 0; i < pos; ++i) {
        if (!is_continuation(text[i])) return pos;
      }
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string redact_secret(std::string_view text, std::string_view secret) {
  if (secret.size() < kMinSecretBytes) return std::string(text);
  std::string mask(kBullets);
  // A short multi-byte secret (e.g. four Chinese characters, 12 bytes) would be shown
  // whole by its "last four characters", so such a secret gets the bullets alone.
  std::size_t tail = start_of_last_chars(secret, kShownChars);
  if (tail != std::string_view::npos) mask.append(secret.substr(tail));

  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(secret); at != std::string_view::npos;
       at = text.find(secret, from)) {
    out.append(text.substr(from, at - from));
    out.append(mask);
    from = at + secret.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace korvale
