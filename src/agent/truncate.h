#pragma once
// The one rule for cutting long texts (error details, tool output) to a size
// that a timeline entry, a toast or the model's context can take.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvale {

// Returns `text` unchanged when it has at most `limit` characters (Unicode
// scalar values); otherwise its first ⌊2·limit/3⌋ and last ⌊limit/3⌋
// characters around the marker "\n…（已省略 N 个字符）…\n" with N the number
// of characters left out. Never splits a character.
std::string truncate_middle(std::string_view text, std::size_t limit);

}  // namespace korvale
