/*
 * Keeps a streamed text within a bounded head and tail, and cuts long texts down around an
 * omission marker. BoundedText::push fills the head first, then keeps a sliding window of the last
 * characters as the tail. append_pieces turns one buffer into head, gap and tail pieces.
 * cut_middle takes its kept head from the front pieces and its kept tail from the back ones,
 * stopping at any gap.
 */
#include "common/bounded_text.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"

namespace korvale {

namespace {

std::string first_chars(const std::string& text, std::uint64_t n) {
  return text.substr(0, byte_offset_of_char(text, n));
}

std::string last_chars(const std::string& text, std::uint64_t chars, std::uint64_t n) {
  return text.substr(byte_offset_of_char(text, chars - n));
}

}  // namespace

// Example with head_limit 3 and tail_limit 2, pushing "abcdefg": the head becomes "abc" and the
// tail takes d then e; f evicts d and g evicts e, leaving tail "fg", dropped 2, total 7.
void BoundedText::push(char32_t c) {
  ++total_;
  if (!has_non_white_space_ && !is_unicode_white_space(c)) has_non_white_space_ = true;
  if (head_chars_ < head_limit_) {
    append_utf8(head_, c);
    ++head_chars_;
    return;
  }
  // With no tail, every character past the head is only counted.
  if (tail_limit_ == 0) {
    ++dropped_;
    return;
  }
  if (tail_.size() == tail_limit_) {
    tail_.pop_front();
    ++dropped_;
  }
  tail_.push_back(c);
}

std::string BoundedText::tail() const {
  std::string out;
  for (char32_t c : tail_) append_utf8(out, c);
  return out;
}

void append_pieces(std::vector<TextPiece>& pieces, const BoundedText& stream) {
  const std::uint64_t head_chars = char_count(stream.head());
  // The tail's length is derived rather than stored: it is whatever was neither in the head nor
  // dropped.
  const std::uint64_t tail_chars = stream.total() - stream.dropped() - head_chars;
  pieces.push_back({stream.head(), head_chars});
  if (stream.dropped() > 0) pieces.push_back({{}, stream.dropped(), true});
  pieces.push_back({stream.tail(), tail_chars});
}

std::string cut_middle(const std::vector<TextPiece>& pieces, std::size_t limit) {
  std::uint64_t total = 0;
  for (const TextPiece& p : pieces) total += p.chars;
  if (total <= limit) {
    std::string whole;
    for (const TextPiece& p : pieces) whole += p.text;
    return whole;
  }
  // Example: with limit 10 and 25 characters it keeps the first 6 and the last 3, and the marker
  // reports 25 − 6 − 3 = 16; the floors can keep one character fewer than limit.
  const std::uint64_t head_n = 2 * static_cast<std::uint64_t>(limit) / 3;
  const std::uint64_t tail_n = static_cast<std::uint64_t>(limit) / 3;

  std::string head;
  std::uint64_t need = head_n;
  for (auto it = pieces.begin(); need > 0 && it != pieces.end() && !it->gap; ++it) {
    const std::uint64_t take = std::min(need, it->chars);
    head += first_chars(it->text, take);
    need -= take;
  }
  std::vector<std::string> tail_parts;
  need = tail_n;
  // The tail is gathered back to front, so its parts are reversed when joined below.
  for (auto it = pieces.rbegin(); need > 0 && it != pieces.rend() && !it->gap; ++it) {
    const std::uint64_t take = std::min(need, it->chars);
    tail_parts.push_back(last_chars(it->text, it->chars, take));
    need -= take;
  }
  std::string tail;
  for (auto it = tail_parts.rbegin(); it != tail_parts.rend(); ++it) tail += *it;
  return fmt::format("{}\n…（已省略 {} 个字符）…\n{}", head, total - head_n - tail_n, tail);
}

std::string cut_middle(const BoundedText& text, std::size_t limit) {
  std::vector<TextPiece> pieces;
  append_pieces(pieces, text);
  return cut_middle(pieces, limit);
}

}  // namespace korvale
