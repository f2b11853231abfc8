#pragma once
// Change detection between a baseline tree and a current tree, the conflict
// test against the project, and the diff job behind the review panel.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "workspace/replaced_folder.h"

namespace korvale {

// Files above this size get no diff text.
inline constexpr std::uint64_t kMaxDiffBytes = 1'048'576;
// Bytes searched for a NUL to tell binary files apart.
inline constexpr std::size_t kBinarySniffBytes = 8'000;

// One changed file.
struct FileChange {
  std::string path;    // listing key: the relative path, "/"-separated
  std::string status;  // "added", "modified" or "deleted"
  bool binary = false;
  std::string diff;  // unified diff; empty when binary
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  bool operator==(const FileChange&) const = default;
};

// The result of a diff: the changed files in path order and the conflicting
// paths in the same order.
struct TaskDiff {
  std::vector<FileChange> files;
  std::vector<std::string> conflicts;
  bool operator==(const TaskDiff&) const = default;
};

// True when both are regular files with equal sizes and equal bytes (two files
// of equal size that both fail to open count as equal). Never waits on a FIFO.
bool files_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// True when the key names a regular file below both open roots, reached
// without following a link, with the same bytes.
bool files_equal_beneath(int root_a, int root_b, const std::string& key);

// The file's text when it is at most kMaxDiffBytes, readable, has no NUL among
// its first kBinarySniffBytes and is valid UTF-8; absent otherwise.
std::optional<std::string> read_diff_text(const std::filesystem::path& path);

// The changes from the tree `old_root` (baseline) to `new_root` (current);
// fails with the listing's error.
[[nodiscard]] Result<std::vector<FileChange>> compute_changes(
    const std::filesystem::path& old_root, const std::filesystem::path& new_root);

// The keys of the changes with `status` (the ones a job removes), sorted.
RemovedKeys removed_keys(const std::vector<FileChange>& changes, std::string_view status);

// Whether the project's file at the change's path differs from the baseline's
// (present on one side only, or different bytes; anything but a regular file
// differs from a file). A folder where the task replaced the baseline's folder
// by a file is a conflict only when it holds something an apply that removes
// `removed` leaves (see clear_replaced_folder). With `new_root` (the tree the
// change leads to), a project entry that already is the change's result (same
// bytes as below `new_root`; for a deletion gone, or a folder where `new_root`
// has one too) is no conflict.
bool is_conflict(const std::filesystem::path& project_root, const std::filesystem::path& base_root,
                 const FileChange& change,
                 const std::optional<std::filesystem::path>& new_root = std::nullopt,
                 const RemovedKeys& removed = {});

// The paths of the changes that conflict, in list order (`new_root` as for
// is_conflict; the apply removes the "deleted" ones).
std::vector<std::string> collect_conflicts(
    const std::vector<FileChange>& changes, const std::filesystem::path& project_root,
    const std::filesystem::path& base_root,
    const std::optional<std::filesystem::path>& new_root = std::nullopt);

// The diff job: changes from `base` to `workspace`, with conflicts against
// `project` when isolated (none in direct mode). After an interrupted apply
// (`apply_interrupted`), a project file already in the task's version is no
// conflict, as for the apply that finishes it.
[[nodiscard]] Result<TaskDiff> diff_workspace(std::filesystem::path base,
                                              std::filesystem::path workspace,
                                              std::filesystem::path project, bool isolated,
                                              bool apply_interrupted = false);

// The reply value {"files":[…],"conflicts":[…]} with each file's keys in field
// order. Texts keep their bytes; written with the replacing error handler, as
// replies are, bytes that are not UTF-8 come out as U+FFFD.
nlohmann::ordered_json task_diff_to_json(const TaskDiff& diff);

}  // namespace korvale
