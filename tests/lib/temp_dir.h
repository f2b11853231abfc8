/*
 * Makes a fresh folder under the system temporary directory on construction and removes it
 * recursively on destruction, with errors caught in an error code. Copying is deleted so one
 * object owns each folder.
 */
#pragma once
// A unique temporary folder for one test, removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace korvale::testing_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvale-lib-test-XXXXXX").string();
    // mkdtemp rewrites the trailing X's in place, so pattern then names the created folder.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvale::testing_support
