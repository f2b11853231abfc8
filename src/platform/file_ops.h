#pragma once
// File-system operations under the task workspaces and the file tools: a tree
// walker that never follows links below its root, a file copy that keeps mode
// bits, and the link and removal primitives. Paths are byte strings: on Linux a
// backslash is an ordinary character of a name.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/unique_fd.h"

namespace korvale {

// What an entry is, read without following a link (lstat / d_type).
enum class EntryType { kMissing, kFile, kDirectory, kSymlink, kOther };

// One entry reported by `walk_tree`.
struct WalkEntry {
  std::string path;       // root joined with `relative` ("root" itself at depth 0)
  std::string relative;   // path below the root with "/" separators; empty for the root
  std::size_t depth = 0;  // 0 for the root
  EntryType type = EntryType::kOther;  // the root's type follows a link, deeper ones do not

  // The last component of `path`.
  std::string_view name() const;
};

struct WalkOptions {
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  // Unreadable folders and vanished entries are skipped instead of ending the walk.
  bool skip_errors = false;
};

// Walks `root` depth-first, each folder right before its contents, siblings in
// the file system's order. The root is followed when it is a link; links below
// it are reported as kSymlink and never entered. An entry for which `filter`
// returns false is dropped with its subtree. A missing root is an error
// (errno text) like any other walk failure, which names the path.
[[nodiscard]] Result<void> walk_tree(const std::filesystem::path& root, const WalkOptions& options,
                                     const std::function<bool(const WalkEntry&)>& filter,
                                     const std::function<void(const WalkEntry&)>& visit);

// The type of `path` without following a final link; kMissing on ENOENT/ENOTDIR,
// an error for any other failure.
[[nodiscard]] Result<EntryType> entry_type(const std::filesystem::path& path);

// The type of `path` following links; kMissing on ENOENT/ENOTDIR.
[[nodiscard]] Result<EntryType> entry_type_followed(const std::filesystem::path& path);

// The entry type that the mode bits of a stat result say.
EntryType type_of_mode(mode_t mode);

// Copies the bytes and mode bits of the regular file `from` onto `to`, replacing
// an existing file. Neither end is followed when it is a link (fails instead).
// Tries a clone, then copy_file_range, then sendfile / read-write, copying
// only the source's data: its holes stay holes in the copy.
[[nodiscard]] Result<void> copy_regular_file(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

// Copies the first `size` bytes of the open file `in` into the empty file
// `out` as copy_regular_file does: a clone, else only the data, holes kept.
[[nodiscard]] Result<void> copy_file_data(int in, int out, off_t size);

// Copies regular files from one folder tree to another by relative key
// ("a/b.txt"). Every open, creation and folder made is resolved from the two
// root descriptors, one name at a time, never through a link (a link in the
// way fails the copy), so a folder swapped for a link while the copy runs
// cannot take a write outside the destination. What the file system refuses
// once (a clone, copy_file_range) is not tried again for the rest of the tree.
// Safe to use from several threads at once.
class TreeFileCopier {
 public:
  // Both descriptors stay the caller's and must outlive the copier.
  TreeFileCopier(int from_root_fd, int to_root_fd);

  // Where a copy failed: making the destination's parent folders, or the file
  // itself (open, read, write, mode).
  enum class Stage { kFolder, kFile };
  struct Failure {
    Stage stage;
    Error error;  // the operating system's text
  };

  // One folder key opened below both roots, for copying several of its files.
  struct Folders {
    UniqueFd from;
    UniqueFd to;
  };

  // Opens the folder `parent` ("" for the roots) below both roots, making it
  // and its missing parents below the destination (mode 0777 less the umask).
  // A destination folder that cannot be made fails at Stage::kFolder, a source
  // folder that cannot be opened at Stage::kFile.
  [[nodiscard]] std::expected<Folders, Failure> open_folders(std::string_view parent);

  // Copies the bytes and mode bits of the regular file named `leaf` in the
  // source folder onto the same name in the destination folder, replacing an
  // existing file; holes stay holes, as with copy_regular_file.
  [[nodiscard]] std::expected<void, Failure> copy_in(const Folders& folders, std::string_view leaf);

  // open_folders of the key's folder, then copy_in of its last name.
  [[nodiscard]] std::expected<void, Failure> copy(std::string_view key);

 private:
  int from_root_fd_;
  int to_root_fd_;
  std::atomic<bool> clone_refused_{false};
  std::atomic<bool> range_refused_{false};
};

// Opens the regular file `path` for reading, following links, without ever
// waiting: a FIFO does not hold the open up until a writer comes. Nothing when
// no entry has that name; fails with "不是普通文件" for anything but a regular
// file, and with the operating system's text when it cannot be opened.
[[nodiscard]] Result<std::optional<UniqueFd>> open_regular_for_reading(
    const std::filesystem::path& path);

// Reads from `fd` at `offset` into `into` until it is full or the file ends;
// returns how many bytes it read.
[[nodiscard]] Result<std::size_t> read_at(int fd, std::uint64_t offset,
                                          std::span<unsigned char> into);

// The absolute path `path` names with every symbolic link in it followed, one
// name at a time from the left, ".." taking back the name before it; a name
// with no entry is kept as it is. Fails (ELOOP) after 100 links.
[[nodiscard]] Result<std::filesystem::path> resolve_links(const std::filesystem::path& path);

// Creates `path` and its missing parents.
[[nodiscard]] Result<void> make_directories(const std::filesystem::path& path);

// Unlinks a file or link (never a folder).
[[nodiscard]] Result<void> remove_file(const std::filesystem::path& path);

// Creates the symbolic link `link` pointing at the folder `target`.
[[nodiscard]] Result<void> create_dir_link(const std::filesystem::path& target,
                                           const std::filesystem::path& link);

// Renames `from` to `to` (same file system, atomic).
[[nodiscard]] Result<void> rename_path(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Removes `path` with everything below it, links removed as links, never
// followed: every removal below `path` is made relative to an open descriptor
// of its folder, so a folder swapped for a link meanwhile loses only the link.
// Large trees are removed on the work pool; deep trees need no deep call stack
// (one descriptor per level is open). A missing path is success; otherwise the
// first failure ends the removal with the operating system's text, and what
// was removed stays removed.
[[nodiscard]] Result<void> remove_tree(const std::filesystem::path& path);

// The text of an errno value, as the OS gives it.
std::string os_error_text(int err);

}  // namespace korvale
