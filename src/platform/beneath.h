#pragma once
// Race-free opening below a root folder. Every lookup starts from an open
// descriptor of the root and goes component by component without following a
// link, so a folder swapped for a link while we work can never take a read or
// a write outside the root. Paths given here are relative keys: "a/b/c", no
// leading "/", no ".." (refused), "." and empty components skipped. A key or
// root with a NUL byte is refused (EINVAL): the system would see only the text
// before it, a different path from the one that was checked.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace korvale {

// A descriptor, or the errno value of the failure. ELOOP means a link was in
// the way (at any component, the last one included), EXDEV a key that leaves
// the root ("..", an absolute path), EINVAL a NUL byte in the key.
using FdResult = std::expected<UniqueFd, int>;

// Opens the folder `root` as the start of lookups below it. The root itself may
// be a link (a project folder chosen by the user can be one).
[[nodiscard]] FdResult open_root_dir(const std::filesystem::path& root);

// Opens `relative` below the folder `root_fd` with open(2) `flags` (O_CLOEXEC is
// added) and `mode` for a creation. An empty key opens the root itself again.
// Uses openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it,
// else one openat(O_NOFOLLOW) per component.
[[nodiscard]] FdResult open_beneath(int root_fd, std::string_view relative, int flags,
                                    mode_t mode = 0);

// The lookup `open_beneath` falls back to where openat2 is refused: one
// openat(O_NOFOLLOW) per component. Same results.
[[nodiscard]] FdResult open_beneath_stepwise(int root_fd, std::string_view relative, int flags,
                                             mode_t mode = 0);

// Opens the folder `relative` below `root_fd` (O_RDONLY | O_DIRECTORY); with
// `create`, missing folders on the way are made (mode 0777 less the umask).
[[nodiscard]] FdResult open_dir_beneath(int root_fd, std::string_view relative, bool create);

// As open_dir_beneath, never through a link: a link met on the way (the folder
// itself included) means the folder is not there (ENOENT); with `create` the
// link is removed (only the link, its target is not touched) and a real folder
// is made in its place, as is any missing folder.
[[nodiscard]] FdResult open_dir_beneath_replacing_links(int root_fd, std::string_view relative,
                                                        bool create);

// As open_beneath, but links on the way and at the end are followed as long as
// every step of their resolution stays below `root_fd`
// (openat2 RESOLVE_BENEATH, which also holds against a folder swapped for a
// link meanwhile). EXDEV: the key, or a link met on the way, leads out of the
// root. Where openat2 is refused, links are not followed at all and a link in
// the way is EXDEV too.
[[nodiscard]] FdResult open_beneath_following(int root_fd, std::string_view relative, int flags,
                                              mode_t mode = 0);

// The lookup open_beneath_following falls back to: one openat(O_NOFOLLOW) per
// component, a link in the way being EXDEV.
[[nodiscard]] FdResult open_beneath_following_stepwise(int root_fd, std::string_view relative,
                                                       int flags, mode_t mode = 0);

// True when `text` holds a NUL byte: such a text names no file, and passed on
// as a C string it would name the wrong one.
inline bool contains_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The folder part and the last name of a key: "a/b/c" -> {"a/b", "c"}.
struct KeySplit {
  std::string_view parent;
  std::string_view leaf;
};
KeySplit split_key(std::string_view relative);

}  // namespace korvale
