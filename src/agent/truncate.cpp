#include "agent/truncate.h"

#include <fmt/format.h>

#include "common/text.h"

namespace korvale {

std::string truncate_middle(std::string_view text, std::size_t limit) {
  const std::size_t count = char_count(text);
  if (count <= limit) return std::string(text);
  const std::size_t head = limit * 2 / 3;
  const std::size_t tail = limit / 3;
  const std::size_t omitted = count - head - tail;
  const std::size_t head_end = byte_offset_of_char(text, head);
  const std::size_t tail_start = byte_offset_of_char(text, count - tail);
  return fmt::format("{}\n…（已省略 {} 个字符）…\n{}", text.substr(0, head_end), omitted,
                     text.substr(tail_start));
}

}  // namespace korvale
