/*
 * Checks that each folder resolver uses its XDG variable when that variable holds an absolute
 * path, and otherwise uses HOME plus the standard default. Either way, the resolver then appends
 * its own suffix. ScopedEnv changes one variable for the life of a scope and restores it in its
 * destructor, so each case starts from a known environment. kKinds pairs each resolver with its
 * variable, default and suffix, and one test walks the whole table.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace korvale {
namespace {

// Sets or unsets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The earlier value is saved before any change so the destructor can put it back; if the
    // variable was unset, old_ stays empty and the destructor unsets it again.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Borrowed pointer, not a copy: the caller's string must outlive the object, which the literals
  // used here do.
  const char* name_;
  std::optional<std::string> old_;
};

struct FolderCase {
  const char* name;
  std::optional<std::string> xdg_value;
  std::string expected;  // relative to nothing: an absolute path
};

struct FolderKind {
  const char* variable;
  Result<std::filesystem::path> (*resolve)();
  const char* home_default;  // what follows $HOME when the variable does not count
  const char* suffix;        // what follows the base folder
};

// Example: log_dir with XDG_STATE_HOME=/tmp/xdg-base must give
// /tmp/xdg-base/dev.korvale.zontrel/logs; cache_home and config_home have an empty suffix, so they
// return the base itself.
const FolderKind kKinds[] = {
    {"XDG_DATA_HOME", &data_dir, "/home/u/.local/share", "/dev.korvale.zontrel"},
    {"XDG_STATE_HOME", &log_dir, "/home/u/.local/state", "/dev.korvale.zontrel/logs"},
    {"XDG_CACHE_HOME", &webview_profile_dir, "/home/u/.cache", "/dev.korvale.zontrel"},
    {"XDG_CACHE_HOME", &cache_home, "/home/u/.cache", ""},
    {"XDG_CONFIG_HOME", &config_home, "/home/u/.config", ""},
    {"XDG_DATA_HOME", &keyring_dir, "/home/u/.local/share", "/keyrings"},
};

TEST(FoldersTest, VariableWinsWhenAbsoluteElseHomeDefault) {
  // HOME is fixed so that every fallback path below is predictable.
  ScopedEnv home("HOME", "/home/u");
  for (const FolderKind& kind : kKinds) {
    SCOPED_TRACE(kind.variable);
    {
      // The inner block ends this override before the loop below sets the same variable again.
      ScopedEnv var(kind.variable, "/tmp/xdg-base");
      auto path = kind.resolve();
      ASSERT_TRUE(path);
      EXPECT_EQ(path->string(), std::string("/tmp/xdg-base") + kind.suffix);
    }
    // Unset, empty and relative values must all fall back. For example, keyring_dir with
    // "relative/base" gives /home/u/.local/share/keyrings.
    for (std::optional<std::string> ignored :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/base")}) {
      ScopedEnv var(kind.variable, ignored);
      auto path = kind.resolve();
      ASSERT_TRUE(path);
      EXPECT_EQ(path->string(), std::string(kind.home_default) + kind.suffix);
    }
  }
}

}  // namespace
}  // namespace korvale
