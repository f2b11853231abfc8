#pragma once
// Reading workspace files as text for the agent's file tools: the size and
// binary limits, the line model and the numbered form shown to the model.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvale {

// Files above this size are never read as text.
inline constexpr std::uintmax_t kMaxTextFileBytes = 2'097'152;
// Whether a file is text is judged by this many leading bytes.
inline constexpr std::size_t kBinaryProbeBytes = 8'000;

// Reads a regular file (following links) of at most 2 MB with no NUL byte in
// its first 8,000 bytes, invalid UTF-8 replaced by U+FFFD; never reads more
// than the limit plus one byte. Errors name the file by `shown`.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& full,
                                                 std::string_view shown);

// As `read_text_file`, for a file already open as `fd` (not following anything
// further): fills `text`, whose earlier content is dropped and whose storage is
// reused, so a caller reading many files allocates once. On failure `text` is
// left empty.
[[nodiscard]] Result<void> read_text_fd(int fd, std::string_view shown, std::string& text);

// Splits at "\n", dropping a "\r" right before it; a last line without "\n"
// counts and no empty line follows a final "\n".
[[nodiscard]] std::vector<std::string_view> split_text_lines(std::string_view text);

// One text per line: the number right-aligned in 5 columns (wider numbers
// whole), a tab, the line; numbering starts at `first`.
[[nodiscard]] std::vector<std::string> number_lines(const std::vector<std::string_view>& lines,
                                                    std::uint64_t first);

// Writes all of `content` to `fd`, retrying short writes; the OS error on failure.
[[nodiscard]] Result<void> write_all(int fd, std::string_view content);

// Writes `content` as the whole file, creating or truncating it; a link at
// the path itself is refused rather than written through.
[[nodiscard]] Result<void> write_whole_file(const std::filesystem::path& full,
                                            std::string_view content);

}  // namespace korvale
