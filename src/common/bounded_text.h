#pragma once
// Long texts kept within a bound: a buffer that keeps a text's head and tail
// while it streams in, and the one rule that cuts a text's middle out around
// the marker "\n…（已省略 N 个字符）…\n".

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace korvale {

// The decoded text of one output stream, kept as its first `head_limit` and
// last `tail_limit` characters with the number of characters in between that
// were dropped. The whole text is `head`, the dropped characters, then `tail`;
// when nothing was dropped `head + tail` is the whole text.
class BoundedText {
 public:
  BoundedText(std::size_t head_limit, std::size_t tail_limit)
      : head_limit_(head_limit), tail_limit_(tail_limit) {}

  // Appends one character to the text.
  void push(char32_t c);

  // The kept first characters, UTF-8.
  const std::string& head() const { return head_; }
  // The kept last characters, UTF-8.
  std::string tail() const;
  // Characters dropped between head and tail.
  std::uint64_t dropped() const { return dropped_; }
  // Characters of the whole text.
  std::uint64_t total() const { return total_; }
  // Whether the whole text holds a character that is not Unicode white space.
  bool has_non_white_space() const { return has_non_white_space_; }

 private:
  std::size_t head_limit_;
  std::size_t tail_limit_;
  std::string head_;
  std::size_t head_chars_ = 0;
  std::deque<char32_t> tail_;
  std::uint64_t dropped_ = 0;
  std::uint64_t total_ = 0;
  bool has_non_white_space_ = false;
};

// A run of known text of `chars` characters, or a gap of `chars` characters
// that were not kept.
struct TextPiece {
  std::string text;
  std::uint64_t chars = 0;
  bool gap = false;
};

// Appends `stream` as pieces: its head, the gap of what it dropped, its tail.
void append_pieces(std::vector<TextPiece>& pieces, const BoundedText& stream);

// The whole text when it has at most `limit` characters; otherwise its first
// ⌊2·limit/3⌋ and last ⌊limit/3⌋ characters around the marker
// "\n…（已省略 N 个字符）…\n", N the characters left out. Both kept parts must
// lie in known text (the buffers' bounds see to it). Never splits a character.
std::string cut_middle(const std::vector<TextPiece>& pieces, std::size_t limit);

// `cut_middle` over everything `text` has seen.
std::string cut_middle(const BoundedText& text, std::size_t limit);

}  // namespace korvale
