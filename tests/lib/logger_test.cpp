/*
 * Checks the file logger end to end. format_log_line fixes the exact text of one record. Loggers
 * opened with the quiet() options are driven through log() to show which levels reach the file and
 * how the size cap decides between appending and starting the file afresh. It also shows that
 * records from several threads stay whole lines. The last test routes the free functions log_error
 * and log_record through a logger made process-wide with install_logger, then clears it. Each test
 * reads the file back with read_file and inspects bytes or substrings.
 */
#include "lib/logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace korvale {
namespace {

using testing::TempDir;

// Reads the whole file in binary mode, so the byte counts compared against file_size and line
// sizes see no newline translation.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Turns echoing to standard output off so the file is the only destination. A test can pass a
// smaller cap to reach the size rules with a few short lines.
Logger::Options quiet(std::size_t cap = kLogFileCap) {
  Logger::Options options;
  options.file_cap = cap;
  options.to_stdout = false;
  return options;
}

TEST(LogLineTest, FormatIsBracketedUtcDateTimeTargetAndLevel) {
  // 2024-03-05T07:08:09Z
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1709622489));
  // A record is the date, time, target and upper-case level, each in square brackets, then one
  // space, the message and a newline.
  EXPECT_EQ(format_log_line(when, "app_lib::agent", LogLevel::Error, "failed to record event: x"),
            "[2024-03-05][07:08:09][app_lib::agent][ERROR] failed to record event: x\n");
  EXPECT_EQ(format_log_line(when, "t", LogLevel::Warn, "w"), "[2024-03-05][07:08:09][t][WARN] w\n");
  EXPECT_EQ(format_log_line(when, "t", LogLevel::Info, "i"), "[2024-03-05][07:08:09][t][INFO] i\n");
}

TEST(LoggerTest, CreatesTheFolderAndDropsRecordsBelowInfo) {
  TempDir temp;
  const auto dir = temp.path() / "state" / "dev.korvale.zontrel" / "logs";
  auto logger = Logger::open(dir, quiet());
  ASSERT_TRUE(logger) << error_text(logger.error());
  // The file name inside the folder is fixed, whatever folder is passed.
  EXPECT_EQ((*logger)->file(), dir / "Korvale.log");
  (*logger)->log(LogLevel::Debug, "t", "debug");
  (*logger)->log(LogLevel::Trace, "t", "trace");
  (*logger)->log(LogLevel::Info, "t", "info");
  (*logger)->log(LogLevel::Error, "app_lib::agent", "boom");
  std::string text = read_file(dir / "Korvale.log");
  // Debug and Trace sit below Info and are dropped, so neither message text appears anywhere.
  EXPECT_EQ(text.find("debug"), std::string::npos);
  EXPECT_EQ(text.find("trace"), std::string::npos);
  EXPECT_NE(text.find("][t][INFO] info\n"), std::string::npos);
  EXPECT_NE(text.find("][app_lib::agent][ERROR] boom\n"), std::string::npos);
}

TEST(LoggerTest, AppendsToAFileBelowTheCap) {
  TempDir temp;
  { std::ofstream(temp.path() / "Korvale.log") << "earlier line\n"; }
  auto logger = Logger::open(temp.path(), quiet());
  ASSERT_TRUE(logger);
  (*logger)->log(LogLevel::Info, "t", "later");
  std::string text = read_file(temp.path() / "Korvale.log");
  // rfind with position 0 tests for a prefix: the earlier content must still begin the file, so
  // open appended rather than truncated.
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
  EXPECT_NE(text.find("later"), std::string::npos);
}

TEST(LoggerTest, FileAtTheCapWhenOpenedIsStartedAfresh) {
  TempDir temp;
  { std::ofstream(temp.path() / "Korvale.log") << std::string(40000, 'x'); }
  auto logger = Logger::open(temp.path(), quiet());
  ASSERT_TRUE(logger);
  // The file is emptied at open, before any record is logged.
  EXPECT_EQ(std::filesystem::file_size(temp.path() / "Korvale.log"), 0u);
  (*logger)->log(LogLevel::Info, "t", "fresh");
  std::string text = read_file(temp.path() / "Korvale.log");
  EXPECT_EQ(text.find('x'), std::string::npos);
  EXPECT_NE(text.find("fresh"), std::string::npos);
}

TEST(LoggerTest, FileJustBelowTheCapWhenOpenedIsKept) {
  TempDir temp;
  { std::ofstream(temp.path() / "Korvale.log") << std::string(39999, 'x'); }
  auto logger = Logger::open(temp.path(), quiet());
  ASSERT_TRUE(logger);
  EXPECT_EQ(std::filesystem::file_size(temp.path() / "Korvale.log"), 39999u);
}

TEST(LoggerTest, LineThatWouldPassTheCapGoesToAFreshFile) {
  TempDir temp;
  auto logger = Logger::open(temp.path(), quiet(100));
  ASSERT_TRUE(logger);
  auto when = std::chrono::system_clock::now();
  // With target t and ten letters, a line is 12 bytes of date, 10 of time, 3 of target, 6 of
  // level, a space, the letters and a newline: 43 bytes. It is measured from format_log_line
  // rather than hard-coded.
  const std::size_t line_size = format_log_line(when, "t", LogLevel::Info, "aaaaaaaaaa").size();
  // These asserts guarantee the scenario. With 43-byte lines, two fit under the cap of 100 (86
  // bytes) and a third would reach 129.
  ASSERT_LT(line_size * 2, 100u);
  ASSERT_GT(line_size * 3, 100u);
  (*logger)->log(LogLevel::Info, "t", "aaaaaaaaaa");
  (*logger)->log(LogLevel::Info, "t", "bbbbbbbbbb");
  EXPECT_EQ(std::filesystem::file_size(temp.path() / "Korvale.log"), 2 * line_size);
  (*logger)->log(LogLevel::Info, "t", "cccccccccc");
  std::string text = read_file(temp.path() / "Korvale.log");
  // The third record would have passed the cap, so the file was started afresh and holds that one
  // line alone, 43 bytes.
  EXPECT_EQ(text.size(), line_size);
  EXPECT_NE(text.find("cccccccccc"), std::string::npos);
  EXPECT_EQ(text.find("aaaaaaaaaa"), std::string::npos);
}

TEST(LoggerTest, LineLongerThanTheCapIsStillWrittenToAnEmptyFile) {
  TempDir temp;
  auto logger = Logger::open(temp.path(), quiet(50));
  ASSERT_TRUE(logger);
  (*logger)->log(LogLevel::Info, "t", std::string(80, 'y'));
  std::string text = read_file(temp.path() / "Korvale.log");
  EXPECT_NE(text.find(std::string(80, 'y')), std::string::npos);
}

TEST(LoggerTest, ConcurrentRecordsStayWholeLines) {
  TempDir temp;
  auto logger = Logger::open(temp.path(), quiet());
  ASSERT_TRUE(logger);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) (*logger)->log(LogLevel::Info, "t", std::string(20, 'a' + t));
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(read_file(temp.path() / "Korvale.log"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Each line must begin a record and end in 20 copies of one thread's letter. A record split by
    // another thread's bytes would break one of these checks.
    ASSERT_EQ(line.rfind("[", 0), 0u) << line;
    const std::string tail = line.substr(line.size() - 20);
    EXPECT_EQ(tail, std::string(20, tail[0])) << line;
  }
  // 4 threads × 50 records = 200 lines, so no record was lost or merged into another.
  EXPECT_EQ(count, 200);
}

TEST(LoggerTest, UnopenableFolderIsAnError) {
  TempDir temp;
  { std::ofstream(temp.path() / "file") << "x"; }
  // The path runs through a regular file, so the folder cannot be created and open must report
  // failure.
  auto logger = Logger::open(temp.path() / "file" / "logs", quiet());
  EXPECT_FALSE(logger);
}

TEST(ProcessLoggerTest, LogErrorGoesToTheInstalledLogger) {
  TempDir temp;
  auto logger = Logger::open(temp.path(), quiet());
  ASSERT_TRUE(logger);
  install_logger(*logger);
  log_error("app_lib::agent", "failed to update task status: disk full");
  // A Debug record sent through the process-wide path is filtered just like a direct one.
  log_record(LogLevel::Debug, "app_lib::agent", "hidden");
  // Cleared before the file is read and before this test's logger and folder are destroyed at
  // scope end, so no process-wide logger refers to them.
  install_logger(nullptr);
  std::string text = read_file(temp.path() / "Korvale.log");
  EXPECT_NE(text.find("[app_lib::agent][ERROR] failed to update task status: disk full\n"),
            std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

}  // namespace
}  // namespace korvale
