#include "workspace/replaced_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/dir_stream.h"
#include "platform/file_ops.h"
#include "workspace/paths.h"

namespace korvale {
namespace {

Error kept_entry(std::string_view key) {
  return Error(fmt::format("文件夹中有任务未改动的内容：{}", utf8_lossy(key)));
}

// The walk of both public functions: with `removed` null, everything in the
// folder may go.
Result<void> clear_folder(int parent_fd, std::string_view leaf, std::string_view key,
                          const RemovedKeys* removed, bool remove) {
  struct Frame {
    DirHandle dir;
    std::string key;
    std::string name;
  };
  std::vector<Frame> stack;
  {
    const std::string name(leaf);
    DirHandle first = open_dir_stream(parent_fd, name.c_str(), false);
    if (!first) {
      // Gone, or no folder any more: nothing stands in the way.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return {};
      return fail(os_error_text(errno));
    }
    stack.push_back(Frame{std::move(first), std::string(key), name});
  }
  // An explicit stack of open folders: a deep folder needs no deep call stack.
  while (!stack.empty()) {
    const int dir_fd = ::dirfd(stack.back().dir.get());
    errno = 0;
    const dirent* raw = ::readdir(stack.back().dir.get());
    if (raw == nullptr) {
      if (errno != 0) return fail(os_error_text(errno));
      Frame done = std::move(stack.back());
      stack.pop_back();
      if (!remove) continue;
      const int holder = stack.empty() ? parent_fd : ::dirfd(stack.back().dir.get());
      if (::unlinkat(holder, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        // Something was put in it meanwhile: it stays, and so does the folder.
        if (errno == ENOTEMPTY || errno == EEXIST) return fail(kept_entry(done.key));
        return fail(os_error_text(errno));
      }
      continue;
    }
    if (is_dot_name(raw->d_name)) continue;
    std::string child_key = stack.back().key + "/" + raw->d_name;
    const auto type = dirent_type(dir_fd, *raw);
    if (!type) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return fail(os_error_text(errno));
    }
    if (*type == EntryType::kDirectory && (removed == nullptr || !is_ignored_name(raw->d_name))) {
      DirHandle child = open_dir_stream(dir_fd, raw->d_name, false);
      if (!child) return fail(os_error_text(errno));
      stack.push_back(Frame{std::move(child), std::move(child_key), raw->d_name});
      continue;
    }
    if (removed != nullptr && (*type != EntryType::kFile ||
                               !std::binary_search(removed->begin(), removed->end(), child_key))) {
      return fail(kept_entry(child_key));
    }
    // A link is removed itself, never what it points to.
    if (remove && ::unlinkat(dir_fd, raw->d_name, 0) != 0 && errno != ENOENT) {
      return fail(os_error_text(errno));
    }
  }
  return {};
}

}  // namespace

bool removes_below(const RemovedKeys& removed, std::string_view key) {
  const std::string prefix = std::string(key) + "/";
  auto it = std::lower_bound(removed.begin(), removed.end(), prefix);
  return it != removed.end() && it->starts_with(prefix);
}

Result<void> clear_replaced_folder(int parent_fd, std::string_view leaf, std::string_view key,
                                   const RemovedKeys& removed, bool remove) {
  return clear_folder(parent_fd, leaf, key, &removed, remove);
}

Result<void> remove_whole_folder(int parent_fd, std::string_view leaf, std::string_view key) {
  return clear_folder(parent_fd, leaf, key, nullptr, true);
}

}  // namespace korvale
