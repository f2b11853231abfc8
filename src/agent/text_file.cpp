#include "agent/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/file_ops.h"
#include "platform/unique_fd.h"

namespace korvale {

namespace {

// A file that reports no size (as under /proc) still gets a useful first read.
constexpr std::size_t kFirstReadBytes = 16 * 1024;

Error os_error(int err) {
  return Error(os_error_text(err));
}

// Reads into `bytes` from its current end until the end of the file or until
// it holds `want` bytes. Returns 0 or the errno value of a failed read.
int read_up_to(int fd, std::string& bytes, std::size_t want, bool& at_end) {
  const std::size_t have = bytes.size();
  int err = 0;
  at_end = false;
  // Only the bytes actually read are kept: nothing is zero-filled first.
  bytes.resize_and_overwrite(want, [&](char* data, std::size_t size) {
    std::size_t used = have;
    while (used < size) {
      const ssize_t n = ::read(fd, data + used, size - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      used += static_cast<std::size_t>(n);
    }
    return used;
  });
  return err;
}

// The length of the leading run of ASCII bytes, taken eight at a time: most
// source text is ASCII and needs no closer UTF-8 check.
std::size_t ascii_prefix(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

Result<void> read_text_fd(int fd, std::string_view shown, std::string& text) {
  text.clear();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(os_error(errno));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("文件不存在：{}", shown));
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > kMaxTextFileBytes) return fail(fmt::format("文件过大（超过 2 MB）：{}", shown));

  // The reported size is only a hint: the file may have grown since, so the
  // buffer grows as needed and reading stops one byte past the limit. The one
  // byte beyond the reported size lets a file that kept its size end in one
  // pass.
  constexpr std::size_t kCap = static_cast<std::size_t>(kMaxTextFileBytes) + 1;
  std::size_t want = std::min(kCap, std::max(static_cast<std::size_t>(size) + 1, kFirstReadBytes));
  for (;;) {
    bool at_end = false;
    if (const int err = read_up_to(fd, text, want, at_end); err != 0) {
      text.clear();
      return fail(os_error(err));
    }
    if (at_end) break;
    if (want == kCap) break;
    want = std::min(kCap, want * 2);
  }
  if (text.size() > kMaxTextFileBytes) {
    text.clear();
    return fail(fmt::format("文件过大（超过 2 MB）：{}", shown));
  }
  const std::size_t probe = std::min(text.size(), kBinaryProbeBytes);
  if (std::memchr(text.data(), '\0', probe) != nullptr) {
    text.clear();
    return fail(fmt::format("二进制文件无法以文本读取：{}", shown));
  }
  const std::size_t ascii = ascii_prefix(text);
  if (ascii < text.size() && !is_valid_utf8(std::string_view(text).substr(ascii))) {
    text = utf8_lossy(text);
  }
  return {};
}

Result<std::string> read_text_file(const std::filesystem::path& full, std::string_view shown) {
  struct stat info {};
  if (::stat(full.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(fmt::format("文件不存在：{}", shown));
  }
  // O_NONBLOCK keeps a path swapped for a FIFO after the check from hanging
  // the open; it changes nothing for regular files.
  UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(os_error(errno));
  std::string text;
  if (auto read = read_text_fd(fd.get(), shown, text); !read) return fail(std::move(read.error()));
  return text;
}

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> number_lines(const std::vector<std::string_view>& lines,
                                      std::uint64_t first) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  std::uint64_t number = first;
  for (const std::string_view line : lines) {
    out.push_back(fmt::format("{:>5}\t{}", number, line));
    ++number;
  }
  return out;
}

Result<void> write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_whole_file(const std::filesystem::path& full, std::string_view content) {
  // O_NOFOLLOW: a link planted at the path (by the project or a shell command)
  // must not redirect the write to a file outside the workspace. O_NONBLOCK
  // makes a FIFO without a reader fail instead of blocking the job forever.
  UniqueFd fd(::open(full.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                     0666));
  if (!fd) return fail(os_error(errno));
  if (auto written = write_all(fd.get(), content); !written) return written;
  if (const int err = fd.close_now(); err != 0) return fail(os_error(err));
  return {};
}

}  // namespace korvale
