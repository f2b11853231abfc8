#pragma once
// Listing and copying a folder tree with the ignore list applied.

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace korvale {

// Relative paths of regular files below a root, "/"-separated, without
// duplicates, in ascending byte order. Each key is the file's name byte for
// byte (an invalid UTF-8 name stays as it is, so the key always names the file).
using Listing = std::vector<std::string>;

// Lists the regular files below `root`, skipping ignored folders and never
// entering or listing links below the root. A root that does not exist lists
// as empty; a root that is not a folder, or any unreadable folder inside the
// tree, is an error naming the path.
[[nodiscard]] Result<Listing> list_tree(const std::filesystem::path& root);

// Copies every file `list_tree` lists below `from` to the same relative path
// below `to`, keeping mode bits, on the work pool. Every write below `to` is
// resolved from an open descriptor of `to` without following a link. The first
// failure in listing order ("复制文件失败：{}", or the OS error of a folder that
// cannot be made) ends the copy; what was copied stays.
[[nodiscard]] Result<void> copy_tree(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

}  // namespace korvale
