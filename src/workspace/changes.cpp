#include "workspace/changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "platform/beneath.h"
#include "platform/file_ops.h"
#include "platform/unique_fd.h"
#include "platform/work_pool.h"
#include "workspace/line_diff.h"
#include "workspace/tree.h"

namespace korvale {
namespace {

constexpr std::size_t kCompareChunk = 1 << 16;
// Files are opened for reading only to be checked as regular files first; a
// FIFO must not make the open wait for a writer.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// Reads up to `size` bytes; false on a read error.
bool read_fully(int fd, char* out, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    ssize_t n = read(fd, out + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool stat_size(const std::filesystem::path& path, off_t& size) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  size = st.st_size;
  return true;
}

// Compares the open files `a` and `b` of equal `size` byte for byte, reading
// no further than `size`; reads that fail on both sides count as equal.
bool same_bytes(int a, int b, off_t size) {
  // One pair of buffers per thread: the compare runs on the work pool.
  thread_local std::vector<char> buf_a(kCompareChunk), buf_b(kCompareChunk);
  std::uint64_t left = static_cast<std::uint64_t>(size);
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCompareChunk));
    std::size_t got_a = 0, got_b = 0;
    const bool ok_a = read_fully(a, buf_a.data(), want, got_a);
    const bool ok_b = read_fully(b, buf_b.data(), want, got_b);
    if (!ok_a || !ok_b) return ok_a == ok_b;
    if (got_a != got_b || std::memcmp(buf_a.data(), buf_b.data(), got_a) != 0) return false;
    if (got_a < want) return true;  // both ended early, at the same place
    left -= want;
  }
  return true;
}

std::optional<std::string> read_diff_text_fd(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDiffBytes) return std::nullopt;
  // One byte more than the stat gave tells a file that grew since; the limit
  // holds for what is actually read.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  if (!read_fully(fd, text.data(), text.size(), got) ||
      got > static_cast<std::size_t>(st.st_size)) {
    return std::nullopt;
  }
  text.resize(got);
  if (std::string_view(text).substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// One tree of a comparison: its path and, when it could be opened, a
// descriptor from which its files are opened without following a link.
struct TreeRoot {
  const std::filesystem::path& path;
  UniqueFd fd;
};

UniqueFd open_tree(const std::filesystem::path& root) {
  auto opened = open_root_dir(root);
  return opened ? std::move(*opened) : UniqueFd();
}

UniqueFd open_key(const TreeRoot& root, const std::string& key) {
  if (!root.fd) return UniqueFd();
  auto opened = open_beneath(root.fd.get(), key, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  return opened ? std::move(*opened) : UniqueFd();
}

std::optional<std::string> read_diff_text_at(const TreeRoot& root, const std::string& key) {
  UniqueFd fd = open_key(root, key);
  if (!fd) return std::nullopt;
  return read_diff_text_fd(fd.get());
}

// Whether the two open files are regular files with the same bytes; nothing
// when either is not open or cannot be stat'ed. Anything but a regular file
// (a folder, a FIFO, a device) equals nothing.
std::optional<bool> compare_open(const UniqueFd& fa, const UniqueFd& fb) {
  struct stat st_a {
  }, st_b{};
  if (!fa || !fb || fstat(fa.get(), &st_a) != 0 || fstat(fb.get(), &st_b) != 0) {
    return std::nullopt;
  }
  if (!S_ISREG(st_a.st_mode) || !S_ISREG(st_b.st_mode) || st_a.st_size != st_b.st_size) {
    return false;
  }
  return same_bytes(fa.get(), fb.get(), st_a.st_size);
}

// As compare_open for the key's files below the two open roots, reached
// without following a link.
std::optional<bool> compare_beneath(int root_a, int root_b, const std::string& key) {
  auto fa = open_beneath(root_a, key, O_RDONLY | O_NONBLOCK);
  auto fb = open_beneath(root_b, key, O_RDONLY | O_NONBLOCK);
  return compare_open(fa ? std::move(*fa) : UniqueFd(), fb ? std::move(*fb) : UniqueFd());
}

bool files_equal_at(const TreeRoot& a, const TreeRoot& b, const std::string& key) {
  if (a.fd && b.fd) {
    if (auto same = compare_beneath(a.fd.get(), b.fd.get(), key)) return *same;
  }
  // Rare (a file vanished or cannot be opened): the path-based rules decide.
  return files_equal(a.path / key, b.path / key);
}

// A folder at `path` itself, not a link to one.
bool is_real_folder(const std::filesystem::path& path) {
  return entry_type(path) == EntryType::kDirectory;
}

// Whether the project's folder `key` would stay where an apply that removes
// `removed` writes a file.
bool folder_stays(const std::filesystem::path& project_root, const std::string& key,
                  const RemovedKeys& removed) {
  auto root = open_root_dir(project_root);
  if (!root) return true;
  const KeySplit split = split_key(key);
  auto folder = open_dir_beneath(root->get(), split.parent, false);
  return !folder ||
         !clear_replaced_folder(folder->get(), split.leaf, key, removed, /*remove=*/false);
}

FileChange make_change(const std::string& path, const char* status,
                       const std::optional<std::string>& old_text,
                       const std::optional<std::string>& new_text) {
  FileChange change;
  change.path = path;
  change.status = status;
  if (!old_text || !new_text) {
    change.binary = true;
    return change;
  }
  UnifiedDiff diff = unified_diff(*old_text, *new_text, path);
  change.diff = std::move(diff.text);
  change.additions = diff.additions;
  change.deletions = diff.deletions;
  return change;
}

}  // namespace

bool files_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  UniqueFd fa(open(a.c_str(), kReadFlags)), fb(open(b.c_str(), kReadFlags));
  if (auto same = compare_open(fa, fb)) return *same;
  // Equal sizes that both fail to open count as equal.
  off_t size_a = 0, size_b = 0;
  return !fa && !fb && stat_size(a, size_a) && stat_size(b, size_b) && size_a == size_b;
}

bool files_equal_beneath(int root_a, int root_b, const std::string& key) {
  return compare_beneath(root_a, root_b, key).value_or(false);
}

std::optional<std::string> read_diff_text(const std::filesystem::path& path) {
  UniqueFd fd(open(path.c_str(), kReadFlags));
  if (!fd) return std::nullopt;
  return read_diff_text_fd(fd.get());
}

Result<std::vector<FileChange>> compute_changes(const std::filesystem::path& old_root,
                                                const std::filesystem::path& new_root) {
  // The two listings are independent: list them side by side.
  Result<Listing> listings[2] = {Listing{}, Listing{}};
  run_indexed(2, [&](std::size_t i) {
    listings[i] = list_tree(i == 0 ? old_root : new_root);
    return true;
  });
  if (!listings[0]) return fail(listings[0].error());
  if (!listings[1]) return fail(listings[1].error());
  const Listing& olds = *listings[0];
  const Listing& news = *listings[1];

  // The merge in byte order decides which paths to look at; the reading and
  // diffing of each runs on the work pool, gathered back in the same order.
  enum class Side { kDeleted, kAdded, kBoth };
  struct Item {
    Side side;
    const std::string* key;
  };
  std::vector<Item> items;
  items.reserve(std::max(olds.size(), news.size()));
  for (std::size_t i = 0, j = 0; i < olds.size() || j < news.size();) {
    if (j == news.size() || (i < olds.size() && olds[i] < news[j])) {
      items.push_back({Side::kDeleted, &olds[i++]});
    } else if (i == olds.size() || news[j] < olds[i]) {
      items.push_back({Side::kAdded, &news[j++]});
    } else {
      items.push_back({Side::kBoth, &olds[i]});
      ++i, ++j;
    }
  }

  const TreeRoot old_tree{old_root, open_tree(old_root)};
  const TreeRoot new_tree{new_root, open_tree(new_root)};
  std::vector<std::optional<FileChange>> found(items.size());
  run_indexed(items.size(), [&](std::size_t index) {
    const Item& item = items[index];
    const std::string& key = *item.key;
    switch (item.side) {
      case Side::kDeleted:
        found[index] = make_change(key, "deleted", read_diff_text_at(old_tree, key), "");
        break;
      case Side::kAdded:
        found[index] = make_change(key, "added", "", read_diff_text_at(new_tree, key));
        break;
      case Side::kBoth:
        if (!files_equal_at(old_tree, new_tree, key)) {
          found[index] = make_change(key, "modified", read_diff_text_at(old_tree, key),
                                     read_diff_text_at(new_tree, key));
        }
        break;
    }
    return true;
  });

  std::vector<FileChange> changes;
  for (auto& change : found) {
    if (change) changes.push_back(std::move(*change));
  }
  return changes;
}

RemovedKeys removed_keys(const std::vector<FileChange>& changes, std::string_view status) {
  RemovedKeys keys;
  for (const FileChange& change : changes) {
    if (change.status == status) keys.push_back(change.path);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool is_conflict(const std::filesystem::path& project_root, const std::filesystem::path& base_root,
                 const FileChange& change, const std::optional<std::filesystem::path>& new_root,
                 const RemovedKeys& removed) {
  const std::filesystem::path project_file = project_root / change.path;
  const std::filesystem::path base_file = base_root / change.path;
  struct stat st {};
  const bool in_project = stat(project_file.c_str(), &st) == 0;
  if (new_root) {
    // The project already holds the task's version: nothing of the user's
    // would be overwritten. A folder where the task has one too is how the
    // apply leaves a file the task replaced by a folder.
    const bool done = change.status == "deleted"
                          ? !in_project || (is_real_folder(project_file) &&
                                            is_real_folder(*new_root / change.path))
                          : in_project && files_equal(project_file, *new_root / change.path);
    if (done) return false;
  }
  if (change.status != "deleted" && is_real_folder(base_file)) {
    // The task replaced the folder by a file. The apply takes the project's
    // folder away unless it holds something the apply does not remove; any
    // other entry there is the user's.
    if (is_real_folder(project_file)) return folder_stays(project_root, change.path, removed);
    return in_project;
  }
  const bool in_base = stat(base_file.c_str(), &st) == 0;
  if (in_project != in_base) return true;
  if (!in_project) return false;
  return !files_equal(project_file, base_file);
}

std::vector<std::string> collect_conflicts(const std::vector<FileChange>& changes,
                                           const std::filesystem::path& project_root,
                                           const std::filesystem::path& base_root,
                                           const std::optional<std::filesystem::path>& new_root) {
  const RemovedKeys removed = removed_keys(changes, "deleted");
  std::vector<std::string> conflicts;
  for (const FileChange& change : changes) {
    if (is_conflict(project_root, base_root, change, new_root, removed)) {
      conflicts.push_back(change.path);
    }
  }
  return conflicts;
}

Result<TaskDiff> diff_workspace(std::filesystem::path base, std::filesystem::path workspace,
                                std::filesystem::path project, bool isolated,
                                bool apply_interrupted) {
  auto changes = compute_changes(base, workspace);
  if (!changes) return fail(changes.error());
  TaskDiff diff;
  diff.files = std::move(*changes);
  if (isolated) {
    diff.conflicts = apply_interrupted ? collect_conflicts(diff.files, project, base, workspace)
                                       : collect_conflicts(diff.files, project, base);
  }
  return diff;
}

nlohmann::ordered_json task_diff_to_json(const TaskDiff& diff) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const FileChange& change : diff.files) {
    nlohmann::ordered_json file;
    file["path"] = change.path;
    file["status"] = change.status;
    file["binary"] = change.binary;
    file["diff"] = change.diff;
    file["additions"] = change.additions;
    file["deletions"] = change.deletions;
    files.push_back(std::move(file));
  }
  nlohmann::ordered_json out;
  out["files"] = std::move(files);
  out["conflicts"] = diff.conflicts;
  return out;
}

}  // namespace korvale
