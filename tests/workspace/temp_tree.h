#pragma once
// Helpers for the files in a test's temporary folder (TempDir, which the
// workspace tests take from here).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korvale::testing {

// Writes `content` to `path`, creating parent folders.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Makes `path` a file of `size` bytes that holds data only in the 4 KiB blocks
// starting at `data_offsets` (each block's bytes differ from the others'); the
// rest is holes.
inline void write_sparse_file(const std::filesystem::path& path, off_t size,
                              const std::vector<off_t>& data_offsets) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (off_t offset : data_offsets) {
    std::string block(4096, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<char>('a' + (offset / 4096 + i) % 26);
    }
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), offset), static_cast<ssize_t>(block.size()));
  }
  ASSERT_EQ(close(fd), 0);
}

// The bytes the file at `path` takes on disk.
inline off_t disk_usage(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return static_cast<off_t>(st.st_blocks) * 512;
}

}  // namespace korvale::testing
