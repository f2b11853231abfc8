#include "agent/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agent/line_search.h"
#include "agent/text_file.h"
#include "agent/truncate.h"
#include "common/json_fields.h"
#include "common/text.h"
#include "platform/beneath.h"
#include "platform/file_ops.h"
#include "platform/unique_fd.h"
#include "platform/work_pool.h"
#include "workspace/paths.h"
#include "workspace/project_path.h"

namespace korvale {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kListLimit = 500;
constexpr std::uint64_t kDefaultListDepth = 2;
constexpr std::uint64_t kMaxListDepth = 4;
constexpr std::uint64_t kReadWindowLines = 2'000;
constexpr std::size_t kReadLimitChars = 90'000;
constexpr std::size_t kSearchLimit = 200;
constexpr std::size_t kSearchLineChars = 200;

// A non-negative integer argument; negative numbers, fractions and other JSON
// types count as absent.
std::optional<std::uint64_t> json_uint_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(std::string(key));
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto n = it->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

Result<std::string> required_str(const nlohmann::json& input, std::string_view key) {
  if (auto value = json_str_field(input, key)) return std::move(*value);
  return fail(fmt::format("缺少参数 {}", key));
}

// True when `path` is `root` or lies below it, component by component, on
// normalised text.
bool is_within(const std::string& root, const std::string& path) {
  if (path == root) return true;
  if (root == "/") return path.starts_with('/');
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// The names of `resolved` below the normalised root (empty for the root itself).
std::vector<std::string> names_below(const fs::path& normal_root, const fs::path& resolved) {
  std::vector<std::string> names;
  const std::string& root = normal_root.native();
  const std::string& path = resolved.native();
  if (path == root || !is_within(root, path)) return names;
  std::string_view rest(path);
  rest.remove_prefix(root == "/" ? 1 : root.size() + 1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (!name.empty()) names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return names;
}

bool is_linked_dependency(std::string_view name) {
  return std::find(kLinkedDependencyDirs.begin(), kLinkedDependencyDirs.end(), name) !=
         kLinkedDependencyDirs.end();
}

// What one call works on: the workspace and, when the caller knows it, the
// project the workspace was prepared from.
struct Workspace {
  fs::path root;
  std::optional<fs::path> project;

  // True when the workspace is the project itself (direct mode): then the
  // workspace must really be where the project was added.
  bool is_project() const { return project && normalize_path(*project) == normalize_path(root); }
};

// A path the model named, confined: the lexical full path, its names below the
// workspace, and the real folder that whatever is opened for it must lie in.
struct Confined {
  fs::path full;
  std::vector<std::string> names;
  fs::path region;  // empty when the workspace itself does not exist
};

std::unexpected<Error> outside_error(std::string_view text) {
  return fail(fmt::format("路径超出工作区范围：{}", trim_unicode(text)));
}

// The real folder that reads through the top-level link `name` may reach, or
// none when the link is not the one preparation makes. Preparation links an
// isolated working copy's dependency folder to the project's own folder of
// that name, so reads through it stay inside the project; any other link
// there (one a command made, or one in a direct-mode workspace, which is the
// project itself) could lead anywhere on the disk.
std::optional<fs::path> dependency_region(const Workspace& ws, const fs::path& normal_root,
                                          const std::string& name) {
  std::error_code ec;
  const fs::path target_text = fs::read_symlink(normal_root / name, ec);
  if (ec) return std::nullopt;
  const fs::path target =
      normalize_path(target_text.is_absolute() ? target_text : normal_root / target_text);
  fs::path project;
  if (ws.project) {
    project = normalize_path(fs::absolute(*ws.project, ec));
    if (ec || project == normal_root) return std::nullopt;
    if (target != project / name) return std::nullopt;
  } else {
    // Without the project at hand, the folder that holds a same-named target
    // stands for it.
    if (target.filename() != name) return std::nullopt;
    project = target.parent_path();
  }
  const fs::path real_project = fs::canonical(project, ec);
  if (ec || real_project == "/") return std::nullopt;
  if (ws.project && real_project == fs::canonical(normal_root, ec)) return std::nullopt;
  return real_project;
}

// Confines the model's path text to the workspace. The lexical check alone
// would let a symbolic link inside the workspace (from the project, or made by
// a shell command) lead out of it, so the deepest part of the path that
// exists must also lie inside the workspace's real location, or inside the
// project for a dependency folder that preparation linked in. This is only
// the first check, for the message: whatever is then opened is checked again
// on the open descriptor, since a folder may be swapped for a link meanwhile.
Result<Confined> confine(const Workspace& ws, std::string_view text) {
  auto resolved = resolve_in_root(ws.root, text);
  if (!resolved) return fail(std::move(resolved.error()));
  Confined out;
  out.full = std::move(*resolved);
  const fs::path normal_root = normalize_path(ws.root);
  out.names = names_below(normal_root, out.full);
  std::error_code ec;
  const fs::path real_root = fs::canonical(ws.root, ec);
  // Nothing can exist below a workspace that does not exist, links included.
  if (ec) return out;
  // The region every open is checked against: the project's own folder, never
  // wherever a link swapped in along its path leads.
  if (ws.is_project() && real_root != normal_root) return fail(project_path_moved(*ws.project));
  out.region = real_root;
  std::size_t least = 0;
  if (!out.names.empty() && is_linked_dependency(out.names.front())) {
    const auto type = entry_type(normal_root / out.names.front());
    if (type && *type == EntryType::kSymlink) {
      auto region = dependency_region(ws, normal_root, out.names.front());
      if (!region) return outside_error(text);
      out.region = std::move(*region);
      // A dangling link leads nowhere; the open that follows fails on its own.
      least = 1;
    }
  }
  fs::path probe;
  for (std::size_t keep = out.names.size();; --keep) {
    probe = normal_root;
    for (std::size_t i = 0; i < keep; ++i) probe /= out.names[i];
    const auto type = entry_type_followed(probe);
    if (type && *type != EntryType::kMissing) break;
    if (keep == least) return out;
  }
  const fs::path real = fs::canonical(probe, ec);
  if (ec || !is_within(out.region.native(), real.native())) return outside_error(text);
  return out;
}

// Whether the file or folder open as `fd` lies in `region`, by the kernel's
// own account of where the descriptor points (links and swaps already
// resolved).
bool opened_within(int fd, const fs::path& region) {
  if (region.empty()) return false;
  std::error_code ec;
  const fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  return !ec && is_within(region.native(), real.native());
}

// Reads the confined file as text; links are followed, but what was opened
// must lie in the confined region.
Result<std::string> read_confined(const Confined& target, std::string_view text,
                                  std::string_view shown) {
  struct stat info {};
  if (::stat(target.full.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(fmt::format("文件不存在：{}", shown));
  }
  // O_NONBLOCK keeps a path swapped for a FIFO after the check from hanging
  // the open; it changes nothing for regular files.
  UniqueFd fd(::open(target.full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(os_error_text(errno));
  if (!opened_within(fd.get(), target.region)) return outside_error(text);
  std::string content;
  if (auto read = read_text_fd(fd.get(), shown, content); !read) {
    return fail(std::move(read.error()));
  }
  return content;
}

// The key of a confined path below the workspace root: its names joined by "/".
std::string key_of(const std::vector<std::string>& names) {
  std::string key;
  for (const std::string& name : names) {
    if (!key.empty()) key += '/';
    key += name;
  }
  return key;
}

// Where the open `fd` really is, by the kernel's account.
std::optional<fs::path> real_path_of(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return std::nullopt;
  return real;
}

// Opens the confined file for writing, without truncating it yet. Links on
// the way and at the end are followed as long as their whole resolution stays
// inside the workspace, decided by the kernel while it opens (a folder swapped
// for a link meanwhile is held to the same rule); one leading out is refused
// with the confinement's wording. Where the file really is must not be inside
// a protected top-level folder either, so a link cannot carry a write into
// `.git`. With `create`, missing folders and the file are made.
Result<UniqueFd> open_for_write(const Workspace& ws, const Confined& target, std::string_view text,
                                bool create) {
  // The file's own failures carry the path; those of the folders on the way
  // are the operating system's text alone.
  auto os_failure = [&](int err) {
    if (err == EXDEV) return outside_error(text);
    return fail(Error(os_error_text(err)).context(fmt::format("写入失败：{}", text)));
  };
  auto folder_failure = [&](int err) {
    if (err == EXDEV) return outside_error(text);
    return fail(os_error_text(err));
  };
  auto root = open_root_dir(ws.root);
  if (!root) return folder_failure(root.error());
  const std::optional<fs::path> real_root = real_path_of(root->get());
  if (!real_root) return folder_failure(EACCES);
  // Held to the project's own folder by the descriptor every write goes
  // through, whatever is swapped in along the path meanwhile.
  if (ws.is_project() && *real_root != normalize_path(ws.root)) {
    return fail(project_path_moved(*ws.project));
  }
  // Refuses a real location outside the workspace or in a protected folder.
  auto check_place = [&](int fd) -> Result<void> {
    const std::optional<fs::path> real = real_path_of(fd);
    if (!real || !is_within(real_root->native(), real->native())) return outside_error(text);
    const std::vector<std::string> names = names_below(*real_root, *real);
    if (!names.empty() && is_ignored_name(names.front())) {
      return fail(fmt::format("该目录受保护，不能写入：{}", text));
    }
    return {};
  };

  const std::string key = key_of(target.names);
  const KeySplit split = split_key(key);
  // The folder that holds the file, each one on the way looked up from the
  // root and checked before anything is made in it.
  auto open_parent = [&]() -> Result<UniqueFd> {
    UniqueFd current;
    std::string prefix;
    for (std::size_t i = 0; i + 1 < target.names.size(); ++i) {
      const std::string& name = target.names[i];
      if (!prefix.empty()) prefix += '/';
      prefix += name;
      auto next = open_beneath_following(root->get(), prefix, O_RDONLY | O_DIRECTORY);
      if (!next && next.error() == ENOENT && create) {
        const int holder = current ? current.get() : root->get();
        if (::mkdirat(holder, name.c_str(), 0777) != 0 && errno != EEXIST) {
          return folder_failure(errno);
        }
        next = open_beneath_following(root->get(), prefix, O_RDONLY | O_DIRECTORY);
      }
      if (!next) return folder_failure(next.error());
      if (auto placed = check_place(next->get()); !placed) return fail(std::move(placed.error()));
      current = std::move(*next);
    }
    if (current) return current;
    auto again = open_beneath_following(root->get(), "", O_RDONLY | O_DIRECTORY);
    if (!again) return folder_failure(again.error());
    return std::move(*again);
  };
  constexpr int kWriteFlags = O_WRONLY | O_NOCTTY | O_NONBLOCK;  // a FIFO fails, never blocks
  for (int attempt = 0;; ++attempt) {
    auto parent = open_parent();
    if (!parent) return fail(std::move(parent.error()));
    auto file = open_beneath_following(root->get(), key, kWriteFlags);
    if (file) {
      if (auto placed = check_place(file->get()); !placed) return fail(std::move(placed.error()));
      return std::move(*file);
    }
    if (file.error() != ENOENT || !create) return os_failure(file.error());
    // Made inside the folder just checked, never through a link at the name.
    UniqueFd made(::openat(parent->get(), std::string(split.leaf).c_str(),
                           kWriteFlags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (made) return made;
    // Made by someone else meanwhile, or a link to a missing file: look again once.
    if (errno != EEXIST || attempt > 0) return os_failure(errno);
  }
}

// Replaces the whole content of the file open as `fd`.
Result<void> write_whole(UniqueFd fd, std::string_view content, std::string_view text) {
  auto written = [&]() -> Result<void> {
    if (::ftruncate(fd.get(), 0) != 0) return fail(os_error_text(errno));
    if (auto done = write_all(fd.get(), content); !done) return done;
    if (const int err = fd.close_now(); err != 0) return fail(os_error_text(err));
    return {};
  }();
  if (!written) {
    return fail(std::move(written.error()).context(fmt::format("写入失败：{}", text)));
  }
  return {};
}

// One entry met by `walk_below`.
struct TreeEntry {
  int dir_fd;                   // the open folder that holds it
  const std::string& dir_path;  // that folder's path as shown from the walk root
  std::string_view name;
  std::size_t depth;  // 1 for the walk root's children
  EntryType type;     // never followed
  // Empty until a visitor keeps the folder open beyond the walk's own use; one
  // per folder, shared by its entries.
  std::shared_ptr<const UniqueFd>& kept_folder;

  std::string path() const {
    std::string out = dir_path;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
  }
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Walks below the open folder `dir` depth-first, each folder right before its
// contents and siblings in the file system's order, as the workspace walker
// does. Every lookup is relative to the open parent and never follows a link,
// so a folder swapped for a link during the walk is not entered. Ignored
// folders are neither reported nor entered; unreadable entries are skipped.
// `visit` returns false to end the walk; returns false when it did.
template <class Visit>
bool walk_below(UniqueFd dir, const std::string& dir_path, std::size_t depth, std::size_t max_depth,
                Visit& visit) {
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(dir.get()));
  if (!stream) return true;
  static_cast<void>(dir.release());  // now owned by the stream
  const int dir_fd = ::dirfd(stream.get());
  std::shared_ptr<const UniqueFd> kept_folder;
  for (;;) {
    const dirent* raw = ::readdir(stream.get());
    if (raw == nullptr) return true;
    const std::string_view name = raw->d_name;
    if (name == "." || name == "..") continue;
    EntryType type = EntryType::kOther;
    switch (raw->d_type) {
      case DT_REG:
        type = EntryType::kFile;
        break;
      case DT_DIR:
        type = EntryType::kDirectory;
        break;
      case DT_LNK:
        type = EntryType::kSymlink;
        break;
      case DT_UNKNOWN: {
        struct stat info {};
        if (::fstatat(dir_fd, raw->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(info.st_mode)) type = EntryType::kFile;
        if (S_ISDIR(info.st_mode)) type = EntryType::kDirectory;
        if (S_ISLNK(info.st_mode)) type = EntryType::kSymlink;
        break;
      }
      default:
        break;
    }
    if (type == EntryType::kDirectory && is_ignored_name(name)) continue;
    const TreeEntry entry{dir_fd, dir_path, name, depth + 1, type, kept_folder};
    if (!visit(entry)) return false;
    if (type != EntryType::kDirectory || depth + 1 >= max_depth) continue;
    UniqueFd child(::openat(dir_fd, raw->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) continue;
    if (!walk_below(std::move(child), entry.path(), depth + 1, max_depth, visit)) return false;
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<FileToolOutput> list_files(const Workspace& ws, const nlohmann::json& input) {
  const std::optional<std::string> path_arg = json_str_field(input, "path");
  const std::string shown = path_arg.value_or("");
  auto dir = confine(ws, shown);
  if (!dir) return fail(std::move(dir.error()));
  const auto type = entry_type_followed(dir->full);
  if (!type || *type != EntryType::kDirectory) return fail(fmt::format("目录不存在：{}", shown));

  std::uint64_t depth = json_uint_field(input, "depth").value_or(kDefaultListDepth);
  depth = std::clamp<std::uint64_t>(depth, 1, kMaxListDepth);

  std::vector<std::string> lines;
  const auto visit = [&](const TreeEntry& entry) {
    if (lines.size() == kListLimit) {
      lines.emplace_back("…（结果过多，已截断，请缩小范围）");
      return false;
    }
    std::string line = display_path(ws.root, entry.path());
    if (entry.type == EntryType::kDirectory) line += '/';
    lines.push_back(std::move(line));
    return true;
  };
  // The walk root is followed when it is a link; an unreadable one lists as empty.
  UniqueFd root(::open(dir->full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root) {
    if (!opened_within(root.get(), dir->region)) return outside_error(shown);
    walk_below(std::move(root), dir->full.native(), 0, depth, visit);
  }

  FileToolOutput out;
  out.result = lines.empty() ? std::string("（空目录）") : join_lines(lines);
  out.event_message = fmt::format("浏览目录 {}", shown.empty() ? std::string("/") : shown);
  return out;
}

Result<FileToolOutput> read_file(const Workspace& ws, const nlohmann::json& input) {
  auto path_arg = required_str(input, "path");
  if (!path_arg) return fail(std::move(path_arg.error()));
  auto full = confine(ws, *path_arg);
  if (!full) return fail(std::move(full.error()));
  auto text = read_confined(*full, *path_arg, *path_arg);
  if (!text) return fail(std::move(text.error()));

  FileToolOutput out;
  out.event_message = fmt::format("读取 {}", *path_arg);
  const std::vector<std::string_view> lines = split_text_lines(*text);
  if (lines.empty()) {
    out.result = "（空文件）";
    return out;
  }
  std::uint64_t start = json_uint_field(input, "start_line").value_or(1);
  if (start == 0) start = 1;
  // Saturating: a start near the integer limit must not wrap the window.
  const std::uint64_t window_end =
      start > std::numeric_limits<std::uint64_t>::max() - (kReadWindowLines - 1)
          ? std::numeric_limits<std::uint64_t>::max()
          : start + (kReadWindowLines - 1);
  const std::uint64_t end = json_uint_field(input, "end_line").value_or(window_end);
  const std::uint64_t count = lines.size();
  const std::uint64_t last = std::min(end, count);
  if (start > last) return fail(fmt::format("行号范围无效（文件共 {} 行）", count));

  const std::vector<std::string_view> window(lines.begin() + static_cast<std::ptrdiff_t>(start - 1),
                                             lines.begin() + static_cast<std::ptrdiff_t>(last));
  std::vector<std::string> numbered = number_lines(window, start);
  if (end < count) {
    numbered.push_back(
        fmt::format("…（文件共 {} 行，可用 start_line / end_line 读取其余部分）", count));
  }
  out.result = truncate_middle(join_lines(numbered), kReadLimitChars);
  return out;
}

// The lines one open file adds to a search's result, formatted, at most the
// limit; too large, binary or unreadable files add none. `wanted` returning
// false ends the file early. `text` and `scratch` are reused buffers.
std::vector<std::string> search_open_file(const LineSearch& search, const fs::path& root, int fd,
                                          const std::string& path, std::string& text,
                                          std::string& scratch,
                                          const std::function<bool()>& wanted) {
  std::vector<std::string> lines;
  if (!read_text_fd(fd, {}, text)) return lines;
  std::string shown;
  search.scan(text, scratch, [&](std::uint64_t number, std::string_view line) {
    if (shown.empty()) shown = display_path(root, path);
    const std::string trimmed = trim_unicode(line);
    const std::string_view kept =
        std::string_view(trimmed).substr(0, byte_offset_of_char(trimmed, kSearchLineChars));
    lines.push_back(fmt::format("{}:{}: {}", shown, number, kept));
    return lines.size() < kSearchLimit && wanted();
  });
  return lines;
}

// Files listed ahead of the first one not yet searched, and folders held open
// for them: bounds on memory and descriptors, wide enough to keep every core busy.
constexpr std::size_t kSearchWindow = 1024;
constexpr std::size_t kSearchFolders = 128;
// Files the walk lists, and a thread takes up, at most at a time.
constexpr std::size_t kSearchBatch = 64;
constexpr std::size_t kSearchClaim = 16;

// One file a search's walk listed: the folder it was listed in, held open
// until the file is opened, and its name and path there.
struct SearchItem {
  std::shared_ptr<const UniqueFd> folder;
  std::string name;
  std::string path;
};

// Searches the files a walk lists on all cores and keeps their lines in the
// walk's order, so the result is the same as searching one file after
// another, whatever the threads' timing. Once the lines before some file
// reach the limit, no file after it is searched or listed any more.
class OrderedSearch {
 public:
  OrderedSearch(const LineSearch& search, const fs::path& root, std::size_t threads)
      : search_(search), root_(root), threads_(std::max<std::size_t>(threads, 1)) {}

  // Holds the walk's open folder `dir_fd` for the files listed in it.
  std::shared_ptr<const UniqueFd> keep_folder(int dir_fd) {
    auto kept = std::make_shared<KeptFolder>(*this, ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    return std::shared_ptr<const UniqueFd>(kept, &kept->fd);
  }

  // Lists more files, in order; called by the walk's one thread, a batch at a
  // time so the threads meet on the lock once a batch rather than once a file.
  // False once no further file is needed. While the window is full the walk
  // searches.
  bool add(std::vector<SearchItem>& batch) {
    std::unique_lock lock(mutex_);
    bool wanted = true;
    for (SearchItem& item : batch) {
      for (;;) {
        if (listed_ > cutoff_) {
          wanted = false;
          break;
        }
        const bool room = listed_ - merged_ < kSearchWindow &&
                          (open_folders_ <= kSearchFolders || merged_ == listed_);
        if (room) break;
        if (claimed_ < listed_) {
          listable_.notify_all();
          run_some(lock, walk_text_, walk_scratch_);
          continue;
        }
        progressed_.wait(lock);
      }
      if (!wanted) break;
      slots_[listed_ % kSearchWindow].item = std::move(item);
      ++listed_;
    }
    listable_.notify_all();
    lock.unlock();
    // The folders of files not listed are let go of without the lock.
    batch.clear();
    return wanted;
  }

  // Tells the searching threads that nothing more will be listed.
  void end_walk() {
    std::lock_guard lock(mutex_);
    walk_ended_ = true;
    listable_.notify_all();
  }

  // Searches listed files on the calling thread until none is left to do.
  void help() {
    std::string text;
    std::string scratch;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (claimed_ < listed_ && claimed_ <= cutoff_) {
        run_some(lock, text, scratch);
        continue;
      }
      if (walk_ended_ || claimed_ > cutoff_) return;
      listable_.wait(lock);
    }
  }

  // The lines found, in the walk's order, at most the limit; after every
  // thread has finished.
  std::vector<std::string> take_lines() {
    if (failure_) std::rethrow_exception(failure_);
    return std::move(lines_);
  }

 private:
  struct KeptFolder {
    KeptFolder(OrderedSearch& search, int fd) : owner(search), fd(fd) {
      std::lock_guard lock(owner.mutex_);
      ++owner.open_folders_;
    }
    ~KeptFolder() {
      std::lock_guard lock(owner.mutex_);
      --owner.open_folders_;
      owner.progressed_.notify_all();
    }
    KeptFolder(const KeptFolder&) = delete;
    KeptFolder& operator=(const KeptFolder&) = delete;

    OrderedSearch& owner;
    UniqueFd fd;
  };

  struct Slot {
    SearchItem item;
    std::vector<std::string> lines;
    bool done = false;
  };

  // Searches the next listed files, a share of those waiting, with the lock
  // released; a folder is only ever let go of without the lock, since that
  // takes it.
  void run_some(std::unique_lock<std::mutex>& lock, std::string& text, std::string& scratch) {
    const std::size_t first = claimed_;
    const std::size_t count =
        std::clamp<std::size_t>((listed_ - claimed_) / threads_, 1, kSearchClaim);
    claimed_ += count;
    std::array<std::vector<std::string>, kSearchClaim> found;
    std::array<SearchItem, kSearchClaim> items;
    for (std::size_t i = 0; i < count; ++i) {
      items[i] = std::move(slots_[(first + i) % kSearchWindow].item);
    }
    lock.unlock();
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t index = first + i;
      SearchItem item = std::move(items[i]);
      try {
        if (index <= cutoff_.load(std::memory_order_relaxed)) {
          // Opened beside its folder without following a link: a file swapped
          // for one since the folder was read is skipped like any unreadable entry.
          UniqueFd file(::openat(item.folder->get(), item.name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
          item.folder.reset();
          if (file) {
            found[i] = search_open_file(search_, root_, file.get(), item.path, text, scratch, [&] {
              return index <= cutoff_.load(std::memory_order_relaxed);
            });
          }
        }
      } catch (...) {
        item.folder.reset();
        lock.lock();
        if (!failure_) failure_ = std::current_exception();
        lower_cutoff(0);
        lock.unlock();
      }
    }
    lock.lock();
    for (std::size_t i = 0; i < count; ++i) {
      Slot& slot = slots_[(first + i) % kSearchWindow];
      slot.lines = std::move(found[i]);
      slot.done = true;
      held_ += slot.lines.size();
    }
    merge();
  }

  // Takes the finished files at the front into the result, in order, and
  // finds where the limit will be reached as soon as that is known.
  void merge() {
    while (merged_ < listed_ && slots_[merged_ % kSearchWindow].done) {
      Slot& slot = slots_[merged_ % kSearchWindow];
      held_ -= slot.lines.size();
      for (std::string& line : slot.lines) {
        if (lines_.size() == kSearchLimit) break;
        lines_.push_back(std::move(line));
      }
      slot.lines = {};
      slot.done = false;
      if (lines_.size() == kSearchLimit) lower_cutoff(merged_);
      ++merged_;
    }
    // Finished files further on may already hold enough lines: whatever the
    // unfinished ones before them add, nothing after them is needed.
    if (lines_.size() + held_ >= kSearchLimit && cutoff_ == kNone) {
      std::size_t total = lines_.size();
      for (std::size_t i = merged_; i < listed_; ++i) {
        const Slot& slot = slots_[i % kSearchWindow];
        if (!slot.done) continue;
        total += slot.lines.size();
        if (total >= kSearchLimit) {
          lower_cutoff(i);
          break;
        }
      }
    }
    progressed_.notify_all();
  }

  void lower_cutoff(std::size_t index) {
    if (index >= cutoff_) return;
    cutoff_.store(index, std::memory_order_relaxed);
    listable_.notify_all();
  }

  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  const LineSearch& search_;
  const fs::path& root_;
  const std::size_t threads_;
  std::mutex mutex_;
  std::condition_variable listable_;    // a file listed, the walk's end, or a new cutoff
  std::condition_variable progressed_;  // a file finished or a folder let go of
  std::size_t listed_ = 0;              // files listed so far
  std::size_t claimed_ = 0;             // files taken up by a thread
  std::size_t merged_ = 0;              // files whose lines are in `lines_`
  std::size_t held_ = 0;                // lines of finished files not merged yet
  std::size_t open_folders_ = 0;
  bool walk_ended_ = false;
  // Files after this index are not needed; written under the lock, read
  // without it by a search in progress.
  std::atomic<std::size_t> cutoff_{kNone};
  std::exception_ptr failure_;
  std::vector<std::string> lines_;
  std::vector<Slot> slots_ = std::vector<Slot>(kSearchWindow);
  std::string walk_text_;  // the walk's thread's buffers
  std::string walk_scratch_;
};

// Searches every file below the open folder `dir`, shown as `dir_path`.
std::vector<std::string> search_tree(const LineSearch& search, const fs::path& root, UniqueFd dir,
                                     const std::string& dir_path) {
  const std::size_t threads = work_pool_size();
  OrderedSearch ordered(search, root, threads);
  // The first index walks, and then helps like every other thread.
  run_indexed(threads, [&](std::size_t index) {
    if (index == 0) {
      struct EndWalk {
        OrderedSearch& ordered;
        ~EndWalk() { ordered.end_walk(); }
      } end_walk{ordered};
      std::vector<SearchItem> batch;
      batch.reserve(kSearchBatch);
      const auto visit = [&](const TreeEntry& entry) {
        if (entry.type != EntryType::kFile) return true;
        if (!entry.kept_folder) entry.kept_folder = ordered.keep_folder(entry.dir_fd);
        batch.push_back(SearchItem{entry.kept_folder, std::string(entry.name), entry.path()});
        return batch.size() < kSearchBatch || ordered.add(batch);
      };
      if (walk_below(std::move(dir), dir_path, 0, std::numeric_limits<std::size_t>::max(), visit)) {
        ordered.add(batch);
      }
    }
    ordered.help();
    return true;
  });
  return ordered.take_lines();
}

Result<FileToolOutput> search_files(const Workspace& ws, const nlohmann::json& input) {
  auto pattern = required_str(input, "pattern");
  if (!pattern) return fail(std::move(pattern.error()));
  const LineSearch search(*pattern);
  if (!search.ok()) return fail(Error(search.error()).context("无效的正则表达式"));

  const std::string path_arg = json_str_field(input, "path").value_or("");
  auto start = confine(ws, path_arg);
  if (!start) return fail(std::move(start.error()));

  // The walk root is followed when it is a link, so a file named as the search
  // path is searched alone; links below it are never read. A missing search
  // path simply yields no match.
  std::vector<std::string> lines;
  UniqueFd root(::open(start->full.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (root && ::fstat(root.get(), &info) == 0) {
    if (!opened_within(root.get(), start->region)) return outside_error(path_arg);
    if (S_ISDIR(info.st_mode)) {
      lines = search_tree(search, ws.root, std::move(root), start->full.native());
    } else if (S_ISREG(info.st_mode)) {
      std::string text;
      std::string scratch;
      lines = search_open_file(search, ws.root, root.get(), start->full.native(), text, scratch,
                               [] { return true; });
    }
  }
  if (lines.size() == kSearchLimit) lines.emplace_back("…（匹配过多，已截断）");

  FileToolOutput out;
  out.result = lines.empty() ? std::string("无匹配结果") : join_lines(lines);
  out.event_message = fmt::format("搜索 {}", *pattern);
  return out;
}

// The checks shared by the writing tools, in order: the role's permission,
// the path, confinement, and the protected top-level folders.
Result<Confined> writable_path(const Workspace& ws, const nlohmann::json& input, bool may_write,
                               std::string& path_arg) {
  if (!may_write) return fail("当前角色为只读，不能修改文件");
  auto path = required_str(input, "path");
  if (!path) return fail(std::move(path.error()));
  path_arg = std::move(*path);
  auto full = confine(ws, path_arg);
  if (!full) return full;
  if (!full->names.empty() && is_ignored_name(full->names.front())) {
    return fail(fmt::format("该目录受保护，不能写入：{}", path_arg));
  }
  return full;
}

Result<FileToolOutput> write_file(const Workspace& ws, const nlohmann::json& input,
                                  bool may_write) {
  std::string path_arg;
  auto full = writable_path(ws, input, may_write, path_arg);
  if (!full) return fail(std::move(full.error()));
  auto content = required_str(input, "content");
  if (!content) return fail(std::move(content.error()));

  const auto existing = entry_type_followed(full->full);
  const bool existed = existing && *existing != EntryType::kMissing;
  auto file = open_for_write(ws, *full, path_arg, true);
  if (!file) return fail(std::move(file.error()));
  if (auto written = write_whole(std::move(*file), *content, path_arg); !written) {
    return fail(std::move(written.error()));
  }
  FileToolOutput out;
  out.event_message = fmt::format("{} {}", existed ? "覆盖文件" : "创建文件", path_arg);
  out.result = fmt::format("{}（{} 行）", out.event_message, split_text_lines(*content).size());
  return out;
}

std::string lf_to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

Result<FileToolOutput> edit_file(const Workspace& ws, const nlohmann::json& input, bool may_write) {
  std::string path_arg;
  auto full = writable_path(ws, input, may_write, path_arg);
  if (!full) return fail(std::move(full.error()));
  auto old_text = required_str(input, "old_text");
  if (!old_text) return fail(std::move(old_text.error()));
  auto new_text = required_str(input, "new_text");
  if (!new_text) return fail(std::move(new_text.error()));
  if (old_text->empty()) return fail("old_text 不能为空");
  auto text = read_confined(*full, path_arg, path_arg);
  if (!text) return fail(std::move(text.error()));

  // Models write LF; a CRLF file would otherwise never match a multi-line edit.
  std::string old_used = *old_text;
  std::string new_used = *new_text;
  if (text->find(old_used) == std::string::npos && text->find("\r\n") != std::string::npos &&
      old_used.find('\r') == std::string::npos) {
    old_used = lf_to_crlf(old_used);
    if (new_used.find('\r') == std::string::npos) new_used = lf_to_crlf(new_used);
  }

  std::size_t count = 0;
  std::size_t first = std::string::npos;
  for (std::size_t at = text->find(old_used); at != std::string::npos;
       at = text->find(old_used, at + old_used.size())) {
    if (count == 0) first = at;
    ++count;
  }
  if (count == 0) {
    return fail(fmt::format("在 {} 中未找到 old_text，请先读取文件确认当前内容", path_arg));
  }
  if (count > 1) {
    return fail(
        fmt::format("old_text 在 {} 中出现了 {} 次，请提供更多上下文使其唯一", path_arg, count));
  }
  text->replace(first, old_used.size(), new_used);
  auto file = open_for_write(ws, *full, path_arg, false);
  if (!file) return fail(std::move(file.error()));
  if (auto written = write_whole(std::move(*file), *text, path_arg); !written) {
    return fail(std::move(written.error()));
  }
  FileToolOutput out;
  out.event_message = fmt::format("编辑文件 {}", path_arg);
  out.result = fmt::format("已{}", out.event_message);
  return out;
}

Result<FileToolOutput> run_tool(const Workspace& ws, std::string_view tool,
                                const nlohmann::json& input, bool may_write) {
  // Checked before anything else: every later test would see the whole text,
  // the system only what comes before the NUL.
  if (auto path = json_str_field(input, "path"); path && contains_nul(*path)) {
    std::string shown;
    for (const char c : *path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return fail(fmt::format("路径不能包含空字符（NUL）：{}", utf8_lossy(shown)));
  }
  // An isolated workspace reads the project's dependency folders through
  // links to them; a direct one is the project.
  if (ws.project) {
    if (auto placed = check_project_path(*ws.project); !placed) return fail(placed.error());
  }
  if (tool == "list_files") return list_files(ws, input);
  if (tool == "read_file") return read_file(ws, input);
  if (tool == "search_files") return search_files(ws, input);
  if (tool == "write_file") return write_file(ws, input, may_write);
  if (tool == "edit_file") return edit_file(ws, input, may_write);
  return fail(fmt::format("未知的文件工具：{}", tool));
}

}  // namespace

std::string display_path(const fs::path& root, const fs::path& full) {
  const std::string normal_root = normalize_path(root).native();
  const std::string normal_full = normalize_path(full).native();
  std::string shown;
  if (normal_full == normal_root) {
    shown = "";
  } else if (is_within(normal_root, normal_full)) {
    shown = normal_full.substr(normal_root == "/" ? 1 : normal_root.size() + 1);
  } else {
    shown = full.native();
  }
  shown = utf8_lossy(shown);
  std::replace(shown.begin(), shown.end(), '\\', '/');
  return shown;
}

Result<FileToolOutput> run_file_tool(const fs::path& root, std::string_view tool,
                                     const nlohmann::json& input, bool may_write) {
  return run_tool(Workspace{root, std::nullopt}, tool, input, may_write);
}

Result<FileToolOutput> run_file_tool(const fs::path& root, const fs::path& project,
                                     std::string_view tool, const nlohmann::json& input,
                                     bool may_write) {
  return run_tool(Workspace{root, project}, tool, input, may_write);
}

Result<FileToolOutput> FileToolJob::operator()() const {
  return run_tool(Workspace{root, project}, tool, input, may_write);
}

FileToolJob file_tool_job(fs::path root, std::string tool, nlohmann::json input, bool may_write) {
  return FileToolJob{std::move(root), std::move(tool), std::move(input), may_write, std::nullopt};
}

FileToolJob file_tool_job(fs::path root, fs::path project, std::string tool, nlohmann::json input,
                          bool may_write) {
  return FileToolJob{std::move(root), std::move(tool), std::move(input), may_write,
                     std::move(project)};
}

}  // namespace korvale
