#include "workspace/tree.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/beneath.h"
#include "platform/file_ops.h"
#include "platform/work_pool.h"
#include "workspace/kill_point.h"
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

  // Files are copied on the work pool in chunks of one folder's files, so the
  // threads mostly create files in different folders (a folder takes one
  // creation at a time) and each chunk opens its two folders once. The result
  // is the one of a loop in listing order: every file before the lowest
  // failing one is copied, none after a known failure is started, and the
  // error reported is the lowest index's.
  const Listing& keys = *listing;
  struct Chunk {
    std::string_view parent;
    std::vector<std::size_t> indices;  // ascending
  };
  std::vector<Chunk> chunks;
  {
    constexpr std::size_t kChunkFiles = 64;
    std::unordered_map<std::string_view, std::size_t> open_chunk;  // folder -> chunk
    for (std::size_t index = 0; index < keys.size(); ++index) {
      const std::string_view parent = split_key(keys[index]).parent;
      auto [it, added] = open_chunk.try_emplace(parent, chunks.size());
      if (added || chunks[it->second].indices.size() == kChunkFiles) {
        it->second = chunks.size();
        chunks.push_back(Chunk{parent, {}});
      }
      chunks[it->second].indices.push_back(index);
    }
  }
  // Chunks start in listing order, since each is made at its first file.

  TreeFileCopier copier(from_fd->get(), to_fd->get());
  std::mutex failure_mutex;
  std::size_t failed_index = keys.size();
  std::atomic<std::size_t> known_failure{keys.size()};
  Error failure;
  auto record = [&](std::size_t index, TreeFileCopier::Failure&& copy_failure) {
    Error error = std::move(copy_failure.error);
    // A folder that cannot be made is reported as the OS error alone.
    if (copy_failure.stage == TreeFileCopier::Stage::kFile) {
      error = std::move(error).context(fmt::format("复制文件失败：{}", utf8_lossy(keys[index])));
    }
    std::lock_guard lock(failure_mutex);
    if (index < failed_index) {
      failed_index = index;
      failure = std::move(error);
      known_failure.store(index, std::memory_order_relaxed);
    }
  };
  run_indexed(chunks.size(), [&](std::size_t c) {
    const Chunk& chunk = chunks[c];
    if (chunk.indices.front() > known_failure.load(std::memory_order_relaxed)) return true;
    auto folders = copier.open_folders(chunk.parent);
    if (!folders) {
      record(chunk.indices.front(), std::move(folders.error()));
      return true;
    }
    for (std::size_t index : chunk.indices) {
      if (index > known_failure.load(std::memory_order_relaxed)) break;
      auto copied = copier.copy_in(*folders, split_key(keys[index]).leaf);
      if (!copied) {
        record(index, std::move(copied.error()));
        break;
      }
      kill_point("copy-file");
    }
    return true;
  });
  if (failed_index < keys.size()) return fail(std::move(failure));
  return {};
}

}  // namespace korvale
