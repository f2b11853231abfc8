#include "platform/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "support/other_process_lock.h"
#include "support/temp_dir.h"

namespace korvale {
namespace {

using testing::other_process_can_lock;

class InstanceLockTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  const std::filesystem::path dir_ = temp_.path();
};

TEST_F(InstanceLockTest, HeldLockKeepsAnotherProcessOutUntilReleased) {
  const auto file = dir_ / "korvale.lock";
  {
    auto lock = InstanceLock::try_acquire(file);
    ASSERT_TRUE(lock) << error_text(lock.error());
    ASSERT_TRUE(lock->has_value());
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(other_process_can_lock(file));
    // Moving the owner keeps the lock.
    InstanceLock moved = std::move(**lock);
    EXPECT_FALSE(other_process_can_lock(file));
  }
  EXPECT_TRUE(other_process_can_lock(file));
}

TEST_F(InstanceLockTest, LockHeldByAnotherProcessGivesNone) {
  const auto file = dir_ / "korvale.lock";
  testing::LockHolder other(file, O_RDWR | O_CREAT);
  ASSERT_TRUE(other.held());

  auto lock = InstanceLock::try_acquire(file);
  ASSERT_TRUE(lock) << error_text(lock.error());
  EXPECT_FALSE(lock->has_value());

  other.release();

  auto after = InstanceLock::try_acquire(file);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
}

// Runs try_acquire in a forked child, as a second instance would, and tells
// what it got. The test process has no other threads, so the child may run
// ordinary code before it exits.
enum class SecondInstance { kLocked, kRefused, kFailed };

SecondInstance second_instance(const std::filesystem::path& file) {
  pid_t child = fork();
  if (child == 0) {
    auto lock = InstanceLock::try_acquire(file);
    _exit(!lock ? 2 : lock->has_value() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  switch (WEXITSTATUS(status)) {
    case 0:
      return SecondInstance::kLocked;
    case 1:
      return SecondInstance::kRefused;
    default:
      return SecondInstance::kFailed;
  }
}

TEST_F(InstanceLockTest, DeletingTheLockFileLetsNoSecondProcessIn) {
  const auto file = dir_ / "korvale.lock";
  auto lock = InstanceLock::try_acquire(file);
  ASSERT_TRUE(lock) << error_text(lock.error());
  ASSERT_TRUE(lock->has_value());
  EXPECT_EQ(second_instance(file), SecondInstance::kRefused);

  ASSERT_TRUE(std::filesystem::remove(file));
  EXPECT_EQ(second_instance(file), SecondInstance::kRefused);
  // The second attempt made a fresh lock file; deleting that changes nothing either.
  std::filesystem::remove(file);
  EXPECT_EQ(second_instance(file), SecondInstance::kRefused);

  lock->reset();
  EXPECT_EQ(second_instance(file), SecondInstance::kLocked);
}

TEST_F(InstanceLockTest, FolderHeldByAnotherProcessGivesNone) {
  // Another instance that holds only the folder (its lock file already deleted).
  testing::LockHolder other(dir_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(other.held());

  auto lock = InstanceLock::try_acquire(dir_ / "korvale.lock");
  ASSERT_TRUE(lock) << error_text(lock.error());
  EXPECT_FALSE(lock->has_value());

  other.release();
  EXPECT_EQ(second_instance(dir_ / "korvale.lock"), SecondInstance::kLocked);
}

TEST_F(InstanceLockTest, MissingFolderIsAnErrorWithTheSystemsReason) {
  auto lock = InstanceLock::try_acquire(dir_ / "missing" / "korvale.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "No such file or directory");
}

TEST_F(InstanceLockTest, UnopenableLockFileIsAnError) {
  // A folder where the lock file should be.
  const auto file = dir_ / "korvale.lock";
  std::filesystem::create_directory(file);
  auto lock = InstanceLock::try_acquire(file);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "Is a directory");
}

}  // namespace
}  // namespace korvale
