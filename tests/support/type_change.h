#pragma once
// A project and the task shell commands that change the type of one of its
// entries (a file that becomes a folder, a folder that becomes a file), as a
// refactor does, and a snapshot of a folder tree to compare projects by.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace korvale::testing {

// Both change a.txt and z.txt; the first turns the file config into a folder,
// the second the folder docs into a file.
inline constexpr const char* kFileBecomesFolder =
    "echo task-a > a.txt && echo task-z > z.txt && rm config && mkdir config && "
    "echo new > config/inner";
inline constexpr const char* kFolderBecomesFile =
    "echo task-a > a.txt && echo task-z > z.txt && rm -r docs && echo file > docs";

// The project the commands above change: a.txt, config (a file), docs/x.md,
// docs/y.md and z.txt.
inline void write_type_change_project(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "docs");
  for (const char* name : {"a.txt", "config", "docs/x.md", "docs/y.md", "z.txt"}) {
    std::ofstream(root / name, std::ios::binary) << name << "\n";
  }
}

// Runs `command` with /bin/sh in `dir`, as a task's shell tool does; fails
// the test unless it exits with 0.
inline void run_shell(const std::filesystem::path& dir, const std::string& command) {
  auto process = ShellProcess::start(command, dir);
  ASSERT_TRUE(process) << error_text(process.error());
  auto ended = process->wait(std::chrono::minutes(1), CaptureLimits{4000, 0}, std::stop_token{});
  ASSERT_TRUE(ended) << error_text(ended.error());
  ASSERT_EQ(ended->exit_code, 0) << command << ": " << ended->err.head();
}

// Every entry below `root`, links not followed: a file's content, or what
// else the entry is.
using TreeSnapshot = std::map<std::string, std::string>;
inline TreeSnapshot snapshot_tree(const std::filesystem::path& root) {
  TreeSnapshot entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string key = entry.path().lexically_relative(root).string();
    const auto status = entry.symlink_status();
    if (std::filesystem::is_regular_file(status)) {
      std::ifstream in(entry.path(), std::ios::binary);
      entries[key] = "file: " + std::string(std::istreambuf_iterator<char>(in), {});
    } else if (std::filesystem::is_directory(status)) {
      entries[key] = "folder";
    } else {
      entries[key] = std::filesystem::is_symlink(status) ? "link" : "special";
    }
  }
  return entries;
}

}  // namespace korvale::testing
