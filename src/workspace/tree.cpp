#include "workspace/tree.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/file_ops.h"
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

  std::filesystem::path made_parent = to;
  for (const std::string& key : *listing) {
    const std::filesystem::path target = to / key;
    // Files of one folder are adjacent in byte order, so this spares most calls.
    std::filesystem::path parent = target.parent_path();
    if (parent != made_parent) {
      if (auto made = make_directories(parent); !made) return made;
      made_parent = std::move(parent);
    }
    if (auto copied = copy_regular_file(from / key, target); !copied) {
      return fail(
          std::move(copied.error()).context(fmt::format("复制文件失败：{}", utf8_lossy(key))));
    }
  }
  return {};
}

}  // namespace korvale
