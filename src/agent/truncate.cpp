/*
 * Cuts a text longer than the character limit out of its middle by handing it whole, with its
 * already counted characters, to cut_middle.
 */
#include "agent/truncate.h"

#include "common/bounded_text.h"
#include "common/text.h"

namespace korvale {

std::string truncate_middle(std::string_view text, std::size_t limit) {
  const std::size_t count = char_count(text);
  if (count <= limit) return std::string(text);
  return cut_middle({TextPiece{std::string(text), count}}, limit);
}

}  // namespace korvale
