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

// Another process holding an exclusive lock on `path` (opened with `flags`)
// from construction until `release` or destruction, which end it and wait for
// it by its PID.
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& path, int flags) {
    const std::string text = path.string();
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      close(release[1]);
      int fd = open(text.c_str(), flags | O_CLOEXEC, 0644);
      char byte = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!write(ready[1], &byte, 1);
      (void)!read(release[0], &byte, 1);  // ends when the parent closes its end
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_fd_ = release[1];
    char byte = 0;
    held_ = read(ready[0], &byte, 1) == 1 && byte == 'y';
    close(ready[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }

  // Whether the other process took the lock.
  bool held() const { return held_; }

  // Lets the other process end and waits for it.
  void release() {
    if (release_fd_ >= 0) close(release_fd_);
    release_fd_ = -1;
    if (child_ > 0) {
      int status = 0;
      waitpid(child_, &status, 0);
    }
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

}  // namespace korvale::testing
