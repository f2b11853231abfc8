#include "workspace/review.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>

#include <fmt/format.h>

#include "common/text.h"
#include "db/project_store.h"
#include "platform/beneath.h"
#include "platform/file_ops.h"
#include "platform/unique_fd.h"
#include "workspace/kill_point.h"
#include "workspace/paths.h"
#include "workspace/project_path.h"
#include "workspace/replaced_folder.h"
#include "workspace/task_folder.h"

namespace korvale {
namespace {

// Set in the task folder right before an apply first changes the project, and
// removed again when it fails having changed nothing: a later apply of the
// task then knows that project files already in the task's version are its
// own work, and a later discard knows to take them back and to look for temp
// files.
constexpr std::string_view kApplyMarker = "applying";
constexpr std::string_view kTempPrefix = ".korvale-";
constexpr std::string_view kTempSuffix = ".tmp";

struct Target {
  const FileChange* change;
  std::string key;  // the confined path below the project root
};

Error outside_error(const FileChange& change) {
  return Error(fmt::format("路径超出工作区范围：{}", utf8_lossy(change.path)));
}

// What one pass of writes does with each change.
struct WriteRules {
  std::string_view removed_status;  // removes the file; any other status copies it
  std::string_view copy_context;    // a failed copy's context, with the path
  bool replace_links;
  // A folder where a file goes is taken away (when nothing else is in it) if
  // it is one the pass empties, or, for a restore, any folder: in the project
  // a restore writes, a folder where the baseline has a file is the task's.
  bool restoring;
  // For a restore of a project only the task wrote (direct mode): a folder
  // where the baseline has a file is the task's with all it holds, links and
  // all, and goes whole.
  bool whole_folders = false;

  bool may_clear(const RemovedKeys& removed, std::string_view key) const {
    return restoring || removes_below(removed, key);
  }

  // The folder `parent` below `root_fd`, with links on the way replaced or
  // refused as the pass says.
  FdResult open_folder(int root_fd, std::string_view parent, bool create) const {
    return replace_links ? open_dir_beneath_replacing_links(root_fd, parent, create)
                         : open_dir_beneath(root_fd, parent, create);
  }
};

// Whether the pass removes a file at one of the folders on the way to `key`:
// the file stands in the way only until then.
bool removes_on_the_way(const RemovedKeys& removed, std::string_view key) {
  for (std::string_view folder = split_key(key).parent; !folder.empty();
       folder = split_key(folder).parent) {
    if (std::binary_search(removed.begin(), removed.end(), folder)) return true;
  }
  return false;
}

// Confines every key to the project and refuses, before the first write, what
// a write would refuse: unless links are to be replaced, a link anywhere
// between the root and the target, so no write or deletion can leave the
// project through a link; a file where a folder on the way to a file goes
// that the pass does not remove; and a folder where a file goes that the pass
// may not take away, or that holds something the pass does not remove. The
// writes themselves check again, race-free.
Result<std::vector<Target>> check_targets(const std::filesystem::path& project_root,
                                          const std::vector<FileChange>& changes,
                                          const WriteRules& rules, const RemovedKeys& removed) {
  std::vector<Target> targets;
  targets.reserve(changes.size());
  const std::filesystem::path root = normalize_path(project_root);
  for (const FileChange& change : changes) {
    auto target = confine_key_in_root(project_root, change.path);
    if (!target) return fail(target.error());
    targets.push_back({&change, target->lexically_relative(root).native()});
  }
  if (targets.empty()) return targets;

  auto root_fd = open_root_dir(project_root);
  // A missing project fails at the first write, with that write's context.
  if (!root_fd) return targets;
  // Consecutive targets mostly share their folder: it is opened once for them.
  std::optional<std::string_view> folder_key;
  FdResult folder = std::unexpected(ENOENT);
  for (const Target& target : targets) {
    const KeySplit split = split_key(target.key);
    const bool copies = target.change->status != rules.removed_status;
    auto refused = [&](Error cause) {
      return fail(std::move(cause).context(
          fmt::format(fmt::runtime(rules.copy_context), utf8_lossy(target.change->path))));
    };
    if (folder_key != split.parent) {
      folder = rules.open_folder(root_fd->get(), split.parent, false);
      folder_key = split.parent;
    }
    if (!folder) {
      if (!rules.replace_links && (folder.error() == ELOOP || folder.error() == EXDEV)) {
        return fail(outside_error(*target.change));
      }
      // A file on the way: the write could make no folder there.
      if (folder.error() == ENOTDIR && copies &&
          !removes_on_the_way(removed, target.change->path)) {
        return refused(Error(os_error_text(ENOTDIR)));
      }
      continue;  // missing on the way: made, or failing, when written
    }
    struct stat st {};
    if (::fstatat(folder->get(), std::string(split.leaf).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (S_ISLNK(st.st_mode) && !rules.replace_links) return fail(outside_error(*target.change));
    if (S_ISDIR(st.st_mode) && copies && !rules.whole_folders) {
      // The file cannot be renamed over a folder the pass may not take away.
      if (!rules.may_clear(removed, target.change->path)) {
        return refused(Error(os_error_text(EISDIR)));
      }
      auto clear = clear_replaced_folder(folder->get(), split.leaf, target.change->path, removed,
                                         /*remove=*/false);
      if (!clear) return refused(std::move(clear.error()));
    }
  }
  return targets;
}

// Writes into one project below an open descriptor of its root. Every folder
// is reached without following a link; consecutive files of one folder share
// its descriptor. With `replace_links`, a link where the result needs a file
// or a folder is replaced by it instead of ending the job. A folder where a
// file goes is taken away first when it holds only files of `removed`. With a
// `mark` path, that file is made before the first change to the project.
class ProjectWriter {
 public:
  ProjectWriter(const std::filesystem::path& project_root, const std::filesystem::path& source_root,
                std::string_view task_id, const WriteRules& rules, const RemovedKeys& removed,
                const std::filesystem::path& mark)
      : project_root_(project_root),
        source_root_(source_root),
        task_id_(task_id),
        rules_(rules),
        removed_(removed),
        mark_(mark) {}

  // For a pass that failed: removes the mark this writer made when the
  // project holds nothing it changed.
  void drop_unused_mark() {
    if (marked_ && !changed_) (void)::unlink(mark_.c_str());
  }

  Result<void> remove(const Target& target) {
    const KeySplit split = split_key(target.key);
    auto context = [&] { return fmt::format("删除文件失败：{}", utf8_lossy(target.change->path)); };
    auto folder = this->folder(split.parent, false);
    if (!folder) {
      const int err = folder.error();
      if (err == ENOENT || err == ENOTDIR) return {};  // already gone
      if (err == ELOOP || err == EXDEV) return fail(outside_error(*target.change));
      return fail(Error(os_error_text(err)).context(context()));
    }
    if (auto marked = before_change(); !marked) return marked;
    if (::unlinkat(*folder, std::string(split.leaf).c_str(), 0) == 0) {
      changed_ = true;
    } else if (errno != ENOENT) {
      // A folder there means the file is gone; the folder is not this
      // deletion's (a task that replaced the file by one writes into it next).
      if (errno == EISDIR) return {};
      return fail(Error(os_error_text(errno)).context(context()));
    }
    return {};
  }

  Result<void> copy(const Target& target) {
    const KeySplit split = split_key(target.key);
    const std::string leaf(split.leaf);
    auto context = [&] {
      return fmt::format(fmt::runtime(rules_.copy_context), utf8_lossy(target.change->path));
    };
    auto source = open_source(target.change->path);
    if (!source) return fail(Error(os_error_text(source.error())).context(context()));
    struct stat st {};
    if (::fstat(source->get(), &st) != 0) {
      return fail(Error(os_error_text(errno)).context(context()));
    }
    if (!S_ISREG(st.st_mode)) return fail(Error("不是普通文件").context(context()));

    auto folder = this->folder(split.parent, false);
    if (!folder && folder.error() == ENOENT && root_) {
      // Making the folders on the way (or replacing a link there) changes the
      // project; a project that is not there gets none.
      if (auto marked = before_change(); !marked) return marked;
      changed_ = true;
      folder = this->folder(split.parent, true);
    }
    if (!folder) {
      if (folder.error() == ELOOP || folder.error() == EXDEV) {
        return fail(outside_error(*target.change));
      }
      return fail(Error(os_error_text(folder.error())).context(context()));
    }
    const int dir = *folder;
    const std::string temp = temp_file_name(task_id_, leaf);
    if (auto marked = before_change(); !marked) return marked;
    // What a killed job of this task left under the same name goes first.
    (void)::unlinkat(dir, temp.c_str(), 0);
    // A temp file that cannot be removed again stays a change of the project.
    auto drop_temp = [&] {
      if (::unlinkat(dir, temp.c_str(), 0) != 0 && errno != ENOENT) changed_ = true;
    };

    UniqueFd out(
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail(Error(os_error_text(errno)).context(context()));
    if (auto copied = copy_file_data(source->get(), out.get(), st.st_size); !copied) {
      out.reset();
      drop_temp();
      return fail(std::move(copied.error()).context(context()));
    }
    int err = 0;
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
    if (err == 0) err = out.close_now();
    if (err == 0) {
      kill_point("before-rename");
      if (::renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0) err = errno;
    }
    if (err == EISDIR && rules_.may_clear(removed_, target.change->path)) {
      // A folder stands where the file goes: it goes first, when all it holds
      // is this pass's to remove or the folder is wholly the task's.
      changed_ = true;
      auto cleared = rules_.whole_folders
                         ? remove_whole_folder(dir, leaf, target.change->path)
                         : clear_replaced_folder(dir, leaf, target.change->path, removed_, true);
      if (!cleared) {
        drop_temp();
        return fail(std::move(cleared.error()).context(context()));
      }
      err = ::renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0 ? errno : 0;
    }
    if (err != 0) {
      drop_temp();
      return fail(Error(os_error_text(err)).context(context()));
    }
    changed_ = true;
    kill_point("after-rename");
    return {};
  }

 private:
  // Called before each change to the project: the pass's first change makes
  // the mark, so the mark stands from before anything of the pass is there.
  Result<void> before_change() {
    if (marked_ || mark_.empty()) return {};
    UniqueFd marker(::open(mark_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!marker) {
      return fail(
          Error(os_error_text(errno)).context(fmt::format("写入任务目录失败：{}", mark_.native())));
    }
    marked_ = true;
    return {};
  }

  // The folder `parent` below the project root, made when `create`; an errno
  // value on failure.
  std::expected<int, int> folder(std::string_view parent, bool create) {
    if (dir_ && dir_key_ == parent) return dir_.get();
    if (!root_) {
      auto root = open_root_dir(project_root_);
      if (!root) return std::unexpected(root.error());
      root_ = std::move(*root);
    }
    dir_.reset();
    auto opened = rules_.open_folder(root_.get(), parent, create);
    if (!opened) return std::unexpected(opened.error());
    dir_ = std::move(*opened);
    dir_key_ = std::string(parent);
    return dir_.get();
  }

  FdResult open_source(std::string_view key) {
    if (!source_root_fd_) {
      auto root = open_root_dir(source_root_);
      if (!root) return root;
      source_root_fd_ = std::move(*root);
    }
    // O_NONBLOCK: a FIFO put there meanwhile must not make the open wait for a
    // writer; the copy refuses anything but a regular file.
    return open_beneath(source_root_fd_.get(), key, O_RDONLY | O_NONBLOCK);
  }

  std::filesystem::path project_root_;
  std::filesystem::path source_root_;
  std::string task_id_;
  const WriteRules& rules_;
  const RemovedKeys& removed_;
  std::filesystem::path mark_;
  bool marked_ = false;   // this writer made the mark
  bool changed_ = false;  // the project may hold a change of this writer's
  UniqueFd root_;
  UniqueFd source_root_fd_;
  UniqueFd dir_;
  std::string dir_key_;
};

// One pass of writes; with `mark`, as apply_changes says.
Result<void> write_changes(const std::filesystem::path& source_root,
                           const std::filesystem::path& project_root,
                           const std::vector<FileChange>& changes, std::string_view task_id,
                           const WriteRules& rules, const std::filesystem::path& mark = {}) {
  const RemovedKeys removed = removed_keys(changes, rules.removed_status);
  auto targets = check_targets(project_root, changes, rules, removed);
  if (!targets) return fail(targets.error());
  if (rules.restoring) {
    // What the task added goes before anything is written back: on a full
    // disk the room it took is what the restore needs.
    std::stable_partition(targets->begin(), targets->end(), [&](const Target& target) {
      return target.change->status == rules.removed_status;
    });
  }
  ProjectWriter writer(project_root, source_root, task_id, rules, removed, mark);
  for (const Target& target : *targets) {
    auto done =
        target.change->status == rules.removed_status ? writer.remove(target) : writer.copy(target);
    if (!done) {
      writer.drop_unused_mark();
      return done;
    }
  }
  return {};
}

// Drops from a direct-mode change list the temp files a killed job of this
// task left in the project, deleting them: they are no change of the task.
Result<void> drop_temp_files(const std::filesystem::path& project_root, std::string_view task_id,
                             std::vector<FileChange>& changes) {
  std::vector<FileChange> leftovers;
  std::erase_if(changes, [&](const FileChange& change) {
    if (change.status != "added" || !is_temp_file_name(task_id, split_key(change.path).leaf)) {
      return false;
    }
    leftovers.push_back(change);
    return true;
  });
  if (leftovers.empty()) return {};
  for (FileChange& leftover : leftovers) leftover.status = "deleted";
  return write_changes(project_root, project_root, leftovers, task_id,
                       WriteRules{"deleted", "", false, false});
}

// Deletes the temp files a killed isolated apply may have left beside the
// targets of `changes`.
void remove_temp_files(const std::filesystem::path& project_root, std::string_view task_id,
                       const std::vector<FileChange>& changes) {
  auto root = open_root_dir(project_root);
  if (!root) return;
  for (const FileChange& change : changes) {
    if (change.status == "deleted") continue;
    const KeySplit split = split_key(change.path);
    auto folder = open_dir_beneath(root->get(), split.parent, false);
    if (!folder) continue;
    (void)::unlinkat(folder->get(), temp_file_name(task_id, split.leaf).c_str(), 0);
  }
}

// The type of the key's entry below the open root, a link at its end not
// followed: kMissing when it, or a folder on the way, is not there (or is no
// folder); kOther when that cannot be told.
EntryType type_beneath(int root_fd, std::string_view key) {
  const KeySplit split = split_key(key);
  auto folder = open_dir_beneath(root_fd, split.parent, false);
  if (!folder) {
    return folder.error() == ENOENT || folder.error() == ENOTDIR ? EntryType::kMissing
                                                                 : EntryType::kOther;
  }
  struct stat st {};
  if (::fstatat(folder->get(), std::string(split.leaf).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? EntryType::kMissing : EntryType::kOther;
  }
  return type_of_mode(st.st_mode);
}

// What a killed apply of `changes` (baseline to working copy) left in the
// project, taken back: each file the project holds in the task's version gets
// the baseline's again (a file the task added is removed, with the folders
// made for it that are left empty), a file the task deleted that the project
// lacks, or that the task replaced by a folder the project holds, comes back.
// A file that differs from both was changed by the user since and stays.
// Returns the number of files taken back.
Result<std::uint64_t> take_back_interrupted_apply(const WorkspacePaths& paths,
                                                  const std::vector<FileChange>& changes,
                                                  std::string_view task_id) {
  auto project_fd = open_root_dir(paths.project);
  if (!project_fd) return std::uint64_t{0};  // no project, nothing of the task's in it
  auto workspace_fd = open_root_dir(paths.workspace);
  auto base_fd = open_root_dir(paths.base);
  if (!workspace_fd || !base_fd) return std::uint64_t{0};

  std::vector<FileChange> take_back;
  for (const FileChange& change : changes) {
    bool written = false;
    if (change.status == "deleted") {
      // Gone, or a folder where the task has one: how the apply leaves a file
      // the task deleted or replaced by a folder.
      const EntryType there = type_beneath(project_fd->get(), change.path);
      written = there == EntryType::kMissing ||
                (there == EntryType::kDirectory &&
                 type_beneath(workspace_fd->get(), change.path) == EntryType::kDirectory);
    } else {
      written = files_equal_beneath(project_fd->get(), workspace_fd->get(), change.path);
    }
    if (written) {
      FileChange entry;
      entry.path = change.path;
      entry.status = change.status;
      take_back.push_back(std::move(entry));
    }
  }
  if (take_back.empty()) return std::uint64_t{0};
  // The apply wrote files only: a folder where the baseline has a file may
  // hold the user's entries since.
  if (auto restored =
          restore_changes(paths.base, paths.project, take_back, task_id, ReplacedFolders::kChecked);
      !restored) {
    return fail(restored.error());
  }

  // Folders the apply made for added files go again when nothing else is in
  // them; one the baseline has was there before the task.
  for (const FileChange& change : take_back) {
    if (change.status != "added") continue;
    std::string_view folder = split_key(change.path).parent;
    while (!folder.empty()) {
      auto in_base = open_dir_beneath(base_fd->get(), folder, false);
      if (in_base || in_base.error() != ENOENT) break;
      const KeySplit split = split_key(folder);
      auto holder = open_dir_beneath(project_fd->get(), split.parent, false);
      if (!holder) break;
      if (::unlinkat(holder->get(), std::string(split.leaf).c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOENT) {
        break;
      }
      folder = split.parent;
    }
  }
  return static_cast<std::uint64_t>(take_back.size());
}

// Drops from `changes` the files the project already holds in the task's
// version (the same bytes as in `workspace`).
void drop_written_files(const std::filesystem::path& project,
                        const std::filesystem::path& workspace, std::vector<FileChange>& changes) {
  auto project_fd = open_root_dir(project);
  auto workspace_fd = open_root_dir(workspace);
  if (!project_fd || !workspace_fd) return;
  std::erase_if(changes, [&](const FileChange& change) {
    return change.status != "deleted" &&
           files_equal_beneath(project_fd->get(), workspace_fd->get(), change.path);
  });
}

// Fails unless `path` is an existing folder: the jobs must never take a lost
// baseline or working copy for an empty tree.
Result<void> require_folder(const std::filesystem::path& path, std::string_view message) {
  auto type = entry_type_followed(path);
  if (type && *type == EntryType::kDirectory) return {};
  Error error =
      type ? Error(fmt::format(fmt::runtime(message), path.native()))
           : std::move(type.error()).context(fmt::format(fmt::runtime(message), path.native()));
  return fail(std::move(error));
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += utf8_lossy(line);
  }
  return out;
}

}  // namespace

bool apply_was_interrupted(const std::filesystem::path& base) {
  auto type = entry_type(base.parent_path() / kApplyMarker);
  return type && *type == EntryType::kFile;
}

std::string temp_file_name(std::string_view task_id, std::string_view leaf) {
  // FNV-1a keeps the name short whatever the leaf's length.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : leaf) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{}{}-{:016x}{}", kTempPrefix, task_id, hash, kTempSuffix);
}

bool is_temp_file_name(std::string_view task_id, std::string_view leaf) {
  const std::size_t head = kTempPrefix.size() + task_id.size() + 1;
  if (leaf.size() != head + 16 + kTempSuffix.size()) return false;
  if (!leaf.starts_with(kTempPrefix) || !leaf.ends_with(kTempSuffix)) return false;
  if (leaf.substr(kTempPrefix.size(), task_id.size()) != task_id || leaf[head - 1] != '-') {
    return false;
  }
  const std::string_view digits = leaf.substr(head, 16);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<WorkspacePaths> resolve_workspace_paths(const Database& db,
                                               const std::filesystem::path& data_dir,
                                               const Task& task) {
  auto folder = task_dir(data_dir, task.id);
  if (!folder) return fail(folder.error());
  if (!task.workspace_path) return fail("任务尚未创建工作区");
  auto project = get_project(db, task.project_id);
  if (!project) return fail(project.error());
  return WorkspacePaths{.base = *folder / "base",
                        .workspace = std::filesystem::path(*task.workspace_path),
                        .project = std::filesystem::path(project->path)};
}

Result<void> apply_changes(const std::filesystem::path& workspace_root,
                           const std::filesystem::path& project_root,
                           const std::vector<FileChange>& changes, std::string_view task_id,
                           bool replace_links, const std::filesystem::path& mark) {
  return write_changes(workspace_root, project_root, changes, task_id,
                       WriteRules{"deleted", "写入文件失败：{}", replace_links, false}, mark);
}

Result<void> restore_changes(const std::filesystem::path& base_root,
                             const std::filesystem::path& project_root,
                             const std::vector<FileChange>& changes, std::string_view task_id,
                             ReplacedFolders folders) {
  return write_changes(
      base_root, project_root, changes, task_id,
      WriteRules{"added", "恢复文件失败：{}", true, true, folders == ReplacedFolders::kTasks});
}

Result<std::uint64_t> apply_to_project(const std::filesystem::path& base,
                                       const std::filesystem::path& workspace,
                                       const std::filesystem::path& project,
                                       std::string_view task_id, bool direct, bool force) {
  if (auto placed = check_project_path(project); !placed) return fail(placed.error());
  if (auto ok = require_folder(base, "基线快照不存在：{}"); !ok) return fail(ok.error());
  if (!direct) {
    if (auto ok = require_folder(workspace, "工作区不存在：{}"); !ok) return fail(ok.error());
    // Without it every change would count as a conflict, or fail at its write.
    if (auto ok = require_folder(project, "项目目录不存在：{}"); !ok) return fail(ok.error());
  }

  auto changes = compute_changes(base, workspace);
  if (!changes) return fail(changes.error());
  if (direct) {
    if (auto dropped = drop_temp_files(project, task_id, *changes); !dropped) {
      return fail(dropped.error());
    }
    return changes->size();
  }

  const bool resumed = apply_was_interrupted(base);
  const auto conflicts = resumed ? collect_conflicts(*changes, project, base, workspace)
                                 : collect_conflicts(*changes, project, base);
  if (!conflicts.empty() && !force) return fail("CONFLICT:" + join_lines(conflicts));
  // Without the mark a retry would take the files this apply wrote for
  // conflicts and never finish unforced, so nothing is written without it; and
  // an apply refused before its first write leaves none.
  const std::filesystem::path mark =
      resumed ? std::filesystem::path() : base.parent_path() / kApplyMarker;
  const std::uint64_t count = changes->size();
  // What the stopped apply wrote is not written again: on a full disk, each
  // rewrite would need room for a second copy of the file.
  if (resumed) drop_written_files(project, workspace, *changes);
  // Forced, the task's version wins over whatever is there, a link included.
  if (auto applied = apply_changes(workspace, project, *changes, task_id, force, mark); !applied) {
    return fail(applied.error());
  }
  return count;
}

Result<std::uint64_t> discard_in_project(std::string_view task_id,
                                         const std::optional<WorkspacePaths>& paths, bool direct) {
  if (!paths) return 0;
  if (!direct) {
    // The project was never the task's, unless an apply was killed midway:
    // then its temp files go and what it wrote is taken back.
    if (!apply_was_interrupted(paths->base)) return 0;
    if (auto placed = check_project_path(paths->project); !placed) return fail(placed.error());
    auto changes = compute_changes(paths->base, paths->workspace);
    if (!changes) return fail(changes.error());
    remove_temp_files(paths->project, task_id, *changes);
    return take_back_interrupted_apply(*paths, *changes, task_id);
  }
  if (auto placed = check_project_path(paths->project); !placed) return fail(placed.error());
  if (auto ok = require_folder(paths->base, "基线快照不存在：{}"); !ok) return fail(ok.error());
  auto changes = compute_changes(paths->base, paths->project);
  if (!changes) return fail(changes.error());
  if (auto dropped = drop_temp_files(paths->project, task_id, *changes); !dropped) {
    return fail(dropped.error());
  }
  if (auto restored = restore_changes(paths->base, paths->project, *changes, task_id); !restored) {
    return fail(restored.error());
  }
  return changes->size();
}

Result<std::uint64_t> apply_workspace(std::filesystem::path base, std::filesystem::path workspace,
                                      std::filesystem::path project, std::filesystem::path data_dir,
                                      std::string task_id, bool direct, bool force) {
  auto count = apply_to_project(base, workspace, project, task_id, direct, force);
  if (!count) return count;
  // The id is checked only when the task folder goes; callers that resolved the
  // paths through task_dir have checked it before.
  auto folder = task_dir(data_dir, task_id);
  if (!folder) return fail(folder.error());
  if (auto removed = remove_task_dir(*folder); !removed) return fail(removed.error());
  return count;
}

Result<std::uint64_t> discard_workspace(std::filesystem::path data_dir, std::string task_id,
                                        std::optional<WorkspacePaths> paths, bool direct) {
  auto count = discard_in_project(task_id, paths, direct);
  if (!count) return count;
  auto folder = task_dir(data_dir, task_id);
  if (!folder) return fail(folder.error());
  if (auto removed = remove_task_dir(*folder); !removed) return fail(removed.error());
  return count;
}

}  // namespace korvale
