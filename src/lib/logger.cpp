/*
 * Formats and writes the process log. Each record at Info or above becomes one UTC line from
 * format_log_line. Logger::write_line sends it to standard output and to the file while holding
 * the logger's mutex. The file is deleted and begun afresh when the next line would carry it past
 * its cap. log_record reads the installed logger under a global mutex and then logs outside that
 * mutex. With no logger installed it writes to standard output under a mutex of its own.
 */
#include "lib/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

namespace korvale {
namespace {

std::string os_error_text(int code) {
  return std::generic_category().message(code);
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  // Reached only for a value outside the enumerators, which the switch leaves unhandled.
  return "INFO";
}

bool kept(LogLevel level) {
  // The enumerators run from Error to Trace, so "<= Info" keeps Error, Warn and Info and drops
  // Debug and Trace.
  return level <= LogLevel::Info;
}

UniqueFd open_for_append(const std::filesystem::path& file, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd;
  do {
    // A signal arriving during open makes it fail with EINTR, so the open is retried. Callers test
    // the result and read errno from the failed call.
    fd = ::open(file.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// The number of bytes written, all of them unless a write failed.
std::size_t write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error ends the loop, and the short count lets the caller add only the bytes that
      // reached the file.
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  return written;
}

std::mutex global_mutex;
std::shared_ptr<Logger> global_logger;  // guarded by global_mutex
std::mutex stdout_mutex;                // keeps lines whole without a logger

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            LogLevel level, std::string_view message) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted before printing.
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target,
                     level_name(level), message);
}

Result<std::shared_ptr<Logger>> Logger::open(const std::filesystem::path& log_dir,
                                             Options options) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return fail(ec.message());
  std::filesystem::path file = log_dir / kLogFileName;
  UniqueFd fd = open_for_append(file, false);
  if (!fd) return fail(os_error_text(errno));
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  std::size_t size = static_cast<std::size_t>(info.st_size);
  // With the cap at 40000, a file of exactly 40000 bytes is already restarted at open.
  if (size >= options.file_cap) {
    // Keep-one rotation: the full file is deleted, not renamed.
    fd.reset();
    ::unlink(file.c_str());
    fd = open_for_append(file, true);
    if (!fd) return fail(os_error_text(errno));
    size = 0;
  }
  return std::make_shared<Logger>(OpenTag{}, std::move(file), std::move(fd), size, options);
}

void Logger::log(LogLevel level, std::string_view target, std::string_view message) {
  if (!kept(level)) return;
  write_line(format_log_line(std::chrono::system_clock::now(), target, level, message));
}

void Logger::write_line(const std::string& line) {
  // The lock covers the standard-output write too, so lines of one logger never interleave there.
  std::lock_guard lock(mutex_);
  if (options_.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // With size_ at 39990 and a 20-byte line, 40010 > 40000, so the file restarts and size_ ends at
  // 20. The size_ > 0 test lets a single line longer than the cap go into an empty file instead of
  // deleting it for every line.
  if (size_ > 0 && size_ + line.size() > options_.file_cap) {
    fd_.reset();
    ::unlink(file_.c_str());
    fd_ = open_for_append(file_, true);
    size_ = 0;
  }
  // A file that could not be reopened is tried again with the next line; standard
  // output works meanwhile.
  if (!fd_) {
    fd_ = open_for_append(file_, false);
    if (!fd_) return;
    struct stat info {};
    size_ = fstat(fd_.get(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
  }
  size_ += write_all(fd_.get(), line);
}

void install_logger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(global_mutex);
  global_logger = std::move(logger);
}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
  if (!kept(level)) return;
  std::shared_ptr<Logger> logger;
  {
    std::lock_guard lock(global_mutex);
    // The copy keeps the logger alive for this call even if install_logger replaces it meanwhile.
    logger = global_logger;
  }
  if (logger) {
    logger->log(level, target, message);
    return;
  }
  std::string line = format_log_line(std::chrono::system_clock::now(), target, level, message);
  std::lock_guard lock(stdout_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace korvale
