#include "common/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "common/case_properties.h"
#include "common/special_casing.h"
#include "common/utf8_stream.h"

namespace korvale {

// These are the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Length of a well-formed sequence at `pos`, or 0 when it is ill-formed.
std::size_t valid_sequence_length(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  const std::size_t left = s.size() - pos;
  if (c < 0x80) return 1;
  // C0 and C1 are excluded as leads because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    return left >= 2 && (b(pos + 1) & 0xC0) == 0x80 ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 2) return 0;
    const unsigned char c1 = b(pos + 1);
    // After E0 the second byte must be at least A0 to rule out overlong forms; after ED it must be
    // at most 9F to rule out surrogates.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi) return 0;
    if (left < 3 || (b(pos + 2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 2) return 0;
    const unsigned char c1 = b(pos + 1);
    // After F0 the second byte must be at least 90 (no overlong forms); after F4 it must be at
    // most 8F, so nothing passes U+10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi) return 0;
    if (left < 3 || (b(pos + 2) & 0xC0) != 0x80) return 0;
    if (left < 4 || (b(pos + 3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  // Stray continuation bytes and F5–FF leads land here.
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = valid_sequence_length(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// Valid input is copied as is; only ill-formed input is decoded, with each character the decoder
// emits re-encoded into out.
std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  Utf8StreamDecoder decoder;
  const auto emit = [&out](char32_t c) { append_utf8(out, c); };
  decoder.feed(bytes, emit);
  decoder.finish(emit);
  return out;
}

// Example: a tab becomes \t, byte 0x01 becomes \x01 and DEL becomes \x7f. Bytes from 0x80 up pass
// through unchanged, so UTF-8 text stays readable.
std::string escape_for_log(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

// Decodes without validating. It trusts the lead byte's class and reads bytes past the end as 0,
// so pos may pass s.size(); callers loop on pos < size. Any byte from 0x80 to 0xDF is taken as a
// two-byte lead. Example: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
char32_t next_char(std::string_view s, std::size_t& pos) {
  const auto b = [&](std::size_t i) -> char32_t {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
  };
  const char32_t c = b(pos);
  if (c < 0x80) {
    pos += 1;
    return c;
  }
  if (c < 0xE0) {
    const char32_t r = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    pos += 2;
    return r;
  }
  if (c < 0xF0) {
    const char32_t r = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    pos += 3;
    return r;
  }
  const char32_t r = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
                     (b(pos + 3) & 0x3F);
  pos += 4;
  return r;
}

// Example: U+20AC gives E2, then 0x80 | 0x02 = 82, then 0x80 | 0x2C = AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The first loop moves start past leading white space; the second moves end only past non-space
// characters, so trailing white space is dropped. An all-space text gives start == end and an
// empty result.
std::string trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_unicode_white_space(next_char(text, next))) break;
    start = next;
  }
  std::size_t end = start;  // end of the last non-space character
  std::size_t pos = start;
  while (pos < text.size()) {
    const char32_t c = next_char(text, pos);
    if (!is_unicode_white_space(c)) end = pos;
  }
  return std::string(text.substr(start, end - start));
}

// Counts every byte that is not a continuation byte, which for valid UTF-8 is the number of code
// points; "añ" has 3 bytes and 2 characters.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A four-byte lead counts as 2 because it needs a surrogate pair; "a" followed by U+1F600 is 5
// bytes and 3 UTF-16 units.
std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// An n past the end clamps to text.size(); n = 2 in "añb" gives byte offset 3.
std::size_t byte_offset_of_char(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) next_char(text, pos);
  return pos;
}

namespace {

// The locale is created once, on first use. If C.UTF-8 is unavailable it stays (locale_t)0, and
// simple_case then returns non-ASCII characters unchanged.
locale_t unicode_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

// ASCII is mapped by hand so the common case needs no locale. The locale calls give only
// one-to-one mappings; multi-character results come from the callers' own handling.
char32_t simple_case(char32_t c, bool upper) {
  if (c < 0x80) {
    if (upper && c >= 'a' && c <= 'z') return c - 'a' + 'A';
    if (!upper && c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    return c;
  }
  locale_t loc = unicode_ctype();
  if (loc == static_cast<locale_t>(0)) return c;
  const auto w = static_cast<wint_t>(c);
  return static_cast<char32_t>(upper ? towupper_l(w, loc) : towlower_l(w, loc));
}

namespace {

// Whether the first character that is not case-ignorable, walking from `from`
// by `step` (+1 or -1), is a cased letter.
bool cased_beyond_ignorables(const std::vector<char32_t>& chars, std::size_t from,
                             std::ptrdiff_t step) {
  // The walk starts one step away from `from`, skips case-ignorable characters, and answers false
  // on reaching either end.
  for (auto i = static_cast<std::ptrdiff_t>(from) + step;
       i >= 0 && i < static_cast<std::ptrdiff_t>(chars.size()); i += step) {
    const char32_t c = chars[static_cast<std::size_t>(i)];
    if (!is_case_ignorable(c)) return is_cased(c);
  }
  return false;
}

}  // namespace

// The text is decoded into a vector first because Final_Sigma has to look both backwards and
// forwards.
std::string lower_case_unicode(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::vector<char32_t> chars;
  for (std::size_t pos = 0; pos < valid.size();) chars.push_back(next_char(valid, pos));
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    // U+0130 lowercases to two characters, "i" followed by combining dot above U+0307.
    if (c == U'\u0130') {
      out += "i\u0307";
    } else if (c == U'\u03A3' && cased_beyond_ignorables(chars, i, -1) &&
               !cased_beyond_ignorables(chars, i, +1)) {
      // Final_Sigma: a capital sigma that ends a word becomes the final form.
      append_utf8(out, U'\u03C2');
    } else {
      // Example of the Final_Sigma check above: in "ΟΔΟΣ" the last Σ follows a cased Ο with
      // nothing cased after it, so it becomes ς. A lone "Σ" has nothing cased before it and falls
      // through to plain σ.
      append_utf8(out, simple_case(c, false));
    }
  }
  return out;
}

std::string upper_case_unicode(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    const char32_t c = next_char(valid, pos);
    // Each character is first looked up in kSpecialUpper by linear search; a match writes its
    // whole `to` sequence.
    const auto special = std::find_if(kSpecialUpper.begin(), kSpecialUpper.end(),
                                      [c](const SpecialUpper& s) { return s.from == c; });
    if (special != kSpecialUpper.end()) {
      for (char32_t u : special->to) append_utf8(out, u);
    } else {
      append_utf8(out, simple_case(c, true));
    }
  }
  return out;
}

}  // namespace korvale
