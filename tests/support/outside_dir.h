#pragma once
// A unique folder the box shows as it is, removed with everything in it. The
// box gives /tmp and /var/tmp folders of the task's own and hides /run and
// /dev/shm, so the folder goes beside the test program, or into the user's
// own home where the program itself lies below one of those.

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace korvale::testing {

// A folder to make test folders in that no box replaces or hides.
inline std::filesystem::path box_visible_parent() {
  const auto replaced = [](const std::filesystem::path& folder) {
    const std::string text = folder.lexically_normal().string() + "/";
    constexpr std::array<std::string_view, 4> kPrivate = {"/tmp/", "/var/tmp/", "/run/",
                                                          "/dev/shm/"};
    for (std::string_view prefix : kPrivate) {
      if (text.starts_with(prefix)) return true;
    }
    return false;
  };
  std::error_code ec;
  const auto beside =
      std::filesystem::canonical(std::filesystem::read_symlink("/proc/self/exe", ec), ec)
          .parent_path();
  if (!ec && !replaced(beside)) return beside;
  // The account's own home, whatever HOME says for the test.
  if (const passwd* account = ::getpwuid(::getuid());
      account != nullptr && account->pw_dir != nullptr) {
    const auto home = std::filesystem::canonical(account->pw_dir, ec);
    if (!ec && !replaced(home)) return home;
  }
  throw std::runtime_error(
      "no folder outside /tmp, /var/tmp, /run and /dev/shm for the box's tests");
}

class OutsideDir {
 public:
  OutsideDir() {
    std::string pattern = (box_visible_parent() / "box-outside-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~OutsideDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  OutsideDir(const OutsideDir&) = delete;
  OutsideDir& operator=(const OutsideDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvale::testing
