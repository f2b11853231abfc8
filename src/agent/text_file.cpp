#include "agent/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/file_ops.h"

namespace korvale {

namespace {

// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close can be reported; returns errno or 0.
  int close_now() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

Error os_error(int err) {
  return Error(std::system_category().message(err));
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& full, std::string_view shown) {
  struct stat info {};
  if (::stat(full.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(fmt::format("文件不存在：{}", shown));
  }
  // O_NONBLOCK keeps a path swapped for a FIFO after the check from hanging
  // the open; it changes nothing for regular files.
  UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return fail(os_error(errno));
  if (::fstat(fd.get(), &info) != 0) return fail(os_error(errno));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("文件不存在：{}", shown));
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxTextFileBytes) {
    return fail(fmt::format("文件过大（超过 2 MB）：{}", shown));
  }
  // The reported size is only a hint: the file may grow while it is read, so
  // reading stops one byte past the limit whatever fstat said.
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(kMaxTextFileBytes) + 1);
  std::size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxTextFileBytes) return fail(fmt::format("文件过大（超过 2 MB）：{}", shown));
  bytes.resize(used);
  const std::size_t probe = std::min(bytes.size(), kBinaryProbeBytes);
  if (std::memchr(bytes.data(), '\0', probe) != nullptr) {
    return fail(fmt::format("二进制文件无法以文本读取：{}", shown));
  }
  if (is_valid_utf8(bytes)) return bytes;
  return utf8_lossy(bytes);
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

Result<void> write_whole_file(const std::filesystem::path& full, std::string_view content) {
  // O_NOFOLLOW: a link planted at the path (by the project or a shell command)
  // must not redirect the write to a file outside the workspace. O_NONBLOCK
  // makes a FIFO without a reader fail instead of blocking the job forever.
  UniqueFd fd(::open(full.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                     0666));
  if (fd.get() < 0) return fail(os_error(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (const int err = fd.close_now(); err != 0) return fail(os_error(err));
  return {};
}

}  // namespace korvale
