#pragma once
// A minimal line diff (Myers) and its unified text in the form of GNU diff.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvale {

// Splits `text` into lines that keep their endings: a line ends after "\n",
// after "\r\n" or after a lone "\r"; a last piece without an ending is a line.
std::vector<std::string_view> split_lines(std::string_view text);

enum class LineOp : char { kKeep = ' ', kDelete = '-', kInsert = '+' };

// A shortest edit script turning `old_lines` into `new_lines` (Myers, no time
// limit). Deletions come before insertions within each changed block.
std::vector<LineOp> diff_lines(const std::vector<std::string_view>& old_lines,
                               const std::vector<std::string_view>& new_lines);

struct UnifiedDiff {
  std::string text;  // empty when the texts have the same lines
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
};

// The unified diff of two texts with 3 lines of context and the headers
// "--- a/{path}" / "+++ b/{path}" before the first hunk.
UnifiedDiff unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view path);

}  // namespace korvale
