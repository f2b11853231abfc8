#pragma once
// Reading a folder's entries through a directory stream opened relative to a
// folder descriptor, and the entry types they report.

#include <dirent.h>
#include <sys/types.h>

#include <memory>
#include <optional>

#include "platform/file_ops.h"

namespace korvale {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens the folder `name` inside `dir_fd` as a directory stream, following a
// link only with `follow`; nullptr with errno set on failure.
DirHandle open_dir_stream(int dir_fd, const char* name, bool follow);

// The entry's type from readdir, asking the file system only when it does not
// say (DT_UNKNOWN); nullopt with errno set when that look-up fails.
std::optional<EntryType> dirent_type(int dir_fd, const dirent& raw);

// True for "." and "..".
bool is_dot_name(const char* name);

}  // namespace korvale
