#pragma once
// The process log: lines "[date][time][target][LEVEL] message" in UTC, to standard
// output and to Korvale.log in the log folder. Records below Info are dropped. The
// file is capped at 40,000 bytes: when a line would carry a non-empty file past the
// cap (or the file is at the cap when opened) it is deleted and a new one begun.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/unique_fd.h"

namespace korvale {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

inline constexpr std::size_t kLogFileCap = 40000;
inline constexpr std::string_view kLogFileName = "Korvale.log";

// One log line with its newline, the time in UTC.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            LogLevel level, std::string_view message);

class Logger {
 public:
  struct Options {
    std::size_t file_cap = kLogFileCap;
    bool to_stdout = true;
  };

  // Creates `log_dir` with its parents, opens its Korvale.log for appending and
  // starts it afresh when it is already at or over the cap.
  [[nodiscard]] static Result<std::shared_ptr<Logger>> open(const std::filesystem::path& log_dir,
                                                            Options options);
  [[nodiscard]] static Result<std::shared_ptr<Logger>> open(const std::filesystem::path& log_dir) {
    return open(log_dir, Options{});
  }

  // Only `open` makes one (the tag keeps the constructor its own).
  struct OpenTag {
   private:
    OpenTag() = default;
    friend class Logger;
  };
  Logger(OpenTag, std::filesystem::path file, UniqueFd fd, std::size_t size, Options options)
      : file_(std::move(file)), fd_(std::move(fd)), size_(size), options_(options) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one record when its level is Info or above. Safe from any thread; a
  // failed write is dropped, as a logger has nowhere to report it.
  void log(LogLevel level, std::string_view target, std::string_view message);

  const std::filesystem::path& file() const { return file_; }

 private:
  void write_line(const std::string& line);

  std::mutex mutex_;
  std::filesystem::path file_;
  UniqueFd fd_;
  std::size_t size_;
  Options options_;
};

// Makes `logger` the process logger used by the functions below (nullptr: none;
// records then go to standard output only).
void install_logger(std::shared_ptr<Logger> logger);

// Records through the process logger.
void log_record(LogLevel level, std::string_view target, std::string_view message);
inline void log_error(std::string_view target, std::string_view message) {
  log_record(LogLevel::Error, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
  log_record(LogLevel::Warn, target, message);
}
inline void log_info(std::string_view target, std::string_view message) {
  log_record(LogLevel::Info, target, message);
}

}  // namespace korvale
