#pragma once
// Asking a separate process whether it could take a lock file right now. flock
// locks belong to open file descriptions, so only another process shows what a
// second instance of the program would see.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace korvale::testing {

// True when a forked child could take an exclusive lock on `file`. The child
// makes only system calls, which are safe after fork.
inline bool other_process_can_lock(const std::filesystem::path& file) {
  const std::string path = file.string();
  pid_t child = fork();
  if (child == 0) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) _exit(2);
    _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2);
  return WEXITSTATUS(status) == 0;
}

}  // namespace korvale::testing
