/*
 * Rescans raw JSON text for the bracket that first passes the depth limit, so the bounded SAX
 * parse can report where it stopped.
 */
#include "common/json_reader.h"

#include <fmt/format.h>

namespace korvale {

std::optional<std::string> json_nesting_error(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // An escape's next byte can never end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '\n':
        ++line;
        line_start = i + 1;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          return fmt::format("recursion limit exceeded at line {} column {}", line,
                             i - line_start + 1);
        }
        break;
      case ']':
      case '}':
        // A stray closer is ignored so that depth never wraps below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace korvale
