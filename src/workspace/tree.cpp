#include "workspace/tree.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/beneath.h"
#include "platform/file_ops.h"
#include "platform/work_pool.h"
#include "workspace/paths.h"

namespace korvale {

Result<Listing> list_tree(const std::filesystem::path& root) {
  auto type = entry_type_followed(root);
  if (!type) return fail(type.error());
  // Only a root that is not there at all lists as empty: an unreadable or
  // wrong-typed root must never look like a tree without files.
  if (*type == EntryType::kMissing) return Listing{};
  if (*type != EntryType::kDirectory) {
    return fail(fmt::format("{}: {}", root.native(), os_error_text(ENOTDIR)));
  }

  Listing listing;
  auto walked = walk_tree(
      root, WalkOptions{}, [](const WalkEntry& entry) { return !is_ignored_dir(entry); },
      [&listing](const WalkEntry& entry) {
        if (entry.depth > 0 && entry.type == EntryType::kFile) listing.push_back(entry.relative);
      });
  if (!walked) return fail(walked.error());
  // std::string orders by unsigned bytes, which is the byte order of UTF-8 text.
  std::sort(listing.begin(), listing.end());
  listing.erase(std::unique(listing.begin(), listing.end()), listing.end());
  return listing;
}

Result<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto made = make_directories(to); !made) return made;
  auto listing = list_tree(from);
  if (!listing) return fail(listing.error());
  if (listing->empty()) return {};

  auto from_fd = open_root_dir(from);
  if (!from_fd) return fail(fmt::format("{}: {}", from.native(), os_error_text(from_fd.error())));
  auto to_fd = open_root_dir(to);
  if (!to_fd) return fail(fmt::format("{}: {}", to.native(), os_error_text(to_fd.error())));

  // Files are copied on the work pool. The error reported is the one of the
  // lowest index that failed, as a loop in listing order would report it; no
  // file is started after a failure, and what was copied stays.
  TreeFileCopier copier(from_fd->get(), to_fd->get());
  const Listing& keys = *listing;
  std::mutex failure_mutex;
  std::size_t failed_index = keys.size();
  Error failure;
  run_indexed(keys.size(), [&](std::size_t index) {
    auto copied = copier.copy(keys[index]);
    if (copied) return true;
    Error error = std::move(copied.error().error);
    // A folder that cannot be made is reported as the OS error alone.
    if (copied.error().stage == TreeFileCopier::Stage::kFile) {
      error = std::move(error).context(fmt::format("复制文件失败：{}", utf8_lossy(keys[index])));
    }
    std::lock_guard lock(failure_mutex);
    if (index < failed_index) {
      failed_index = index;
      failure = std::move(error);
    }
    return false;
  });
  if (failed_index < keys.size()) return fail(std::move(failure));
  return {};
}

}  // namespace korvale
