#pragma once
// The middle-cut rule written from its definition, as the reference the
// bounded captures are checked against.

#include <cstddef>
#include <string>

#include "common/text.h"

namespace korvale::testing {

// `text` unchanged up to `limit` characters; otherwise its first ⌊2·limit/3⌋
// and last ⌊limit/3⌋ characters around "\n…（已省略 N 个字符）…\n".
inline std::string reference_truncate_middle(const std::string& text, std::size_t limit) {
  const std::size_t count = char_count(text);
  if (count <= limit) return text;
  const std::size_t head = 2 * limit / 3, tail = limit / 3;
  return text.substr(0, byte_offset_of_char(text, head)) + "\n…（已省略 " +
         std::to_string(count - head - tail) + " 个字符）…\n" +
         text.substr(byte_offset_of_char(text, count - tail));
}

}  // namespace korvale::testing
