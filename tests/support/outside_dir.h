#pragma once
// A unique folder beside the test program, removed with everything in it: a
// box shows it as it is, where it gives /tmp a folder of the task's own.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace korvale::testing {

class OutsideDir {
 public:
  OutsideDir() {
    std::string pattern =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "box-outside-XXXXXX")
            .string();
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
