#pragma once
// Unicode-aware text helpers. Strings are UTF-8; lengths count Unicode scalar
// values, never bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvale {

// True for the Unicode White_Space code points.
bool is_unicode_white_space(char32_t c);

// Removes Unicode White_Space from both ends.
std::string trim_unicode(std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subsequence with
// U+FFFD, as the WHATWG decoder and most runtimes do.
std::string utf8_lossy(std::string_view bytes);

// `bytes` fit for one log line: a backslash becomes "\\", a control character
// (U+0000–001F, U+007F) "\n", "\r", "\t" or "\xHH", so a name can never end a
// line or forge the start of another; everything else stays as it is.
std::string escape_for_log(std::string_view bytes);

// The number of Unicode scalar values in well-formed UTF-8 `text`.
std::size_t char_count(std::string_view text);

// The number of UTF-16 code units `text` takes.
std::size_t utf16_length(std::string_view text);

// The byte offset of the `n`-th scalar value (or text.size() when past the end).
std::size_t byte_offset_of_char(std::string_view text, std::size_t n);

// Decodes the scalar value at `pos` and advances `pos` (well-formed input).
char32_t next_char(std::string_view text, std::size_t& pos);

// Appends `c` as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The Unicode simple upper- or lower-case mapping of one character (glibc's
// built-in C.UTF-8 tables, whatever locale the process runs in).
char32_t simple_case(char32_t c, bool upper);

// Full Unicode lower-casing of (lossily decoded) `text`. The one unconditional
// one-to-many mapping is U+0130, which becomes "i" and a combining dot above;
// a capital sigma at the end of a word (after a cased letter, not before one,
// case-ignorable characters between not counting) becomes the final "ς".
std::string lower_case_unicode(std::string_view text);

// Full Unicode upper-casing of (lossily decoded) `text`, with the
// unconditional one-to-many mappings ("ß" -> "SS").
std::string upper_case_unicode(std::string_view text);

}  // namespace korvale
