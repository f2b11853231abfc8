#include "workspace/task_folder.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/file_ops.h"
#include "workspace/kill_point.h"
#include "workspace/paths.h"
#include "workspace/project_path.h"
#include "workspace/tree.h"

namespace korvale {
namespace {

constexpr std::string_view kRemovingSuffix = ".removing";
constexpr std::string_view kBaseDir = "base";
constexpr std::string_view kWorkspaceDir = "workspace";
// A copy is made under its name with this suffix and takes its own name only
// once it is whole.
constexpr std::string_view kPreparingSuffix = ".preparing";
// A task folder set aside by a new preparation is "<id>.kept-<n>".
constexpr std::string_view kKeptInfix = ".kept-";

std::string preparing_name(std::string_view name) {
  return std::string(name) + std::string(kPreparingSuffix);
}

// The names of the entries of `folder` (none when it cannot be read).
std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().native());
  }
  return names;
}

// The task ids the program makes: "task_" and 32 lowercase hex digits.
constexpr std::string_view kTaskIdPrefix = "task_";
constexpr std::size_t kTaskIdDigits = 32;

// The mark a folder renamed away for deletion holds: a file with the folder's
// former name, so that a sweep tells the program's own leftovers from a folder
// someone else gave such a name.
constexpr std::string_view kRemovalMark = ".korvale-removal";

bool is_task_id_form(std::string_view name) {
  if (!name.starts_with(kTaskIdPrefix)) return false;
  name.remove_prefix(kTaskIdPrefix.size());
  return name.size() == kTaskIdDigits && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// For a name the program gives a folder it renames away ("<id>.removing" or
// "<id>.kept-<n>.removing", the id of the program's own form), the task id in
// it; nothing for any other name.
std::optional<std::string_view> retired_task_id(std::string_view name) {
  if (!name.ends_with(kRemovingSuffix)) return std::nullopt;
  name.remove_suffix(kRemovingSuffix.size());
  const auto dot = name.find('.');
  const std::string_view id = name.substr(0, dot);
  if (!is_task_id_form(id)) return std::nullopt;
  if (dot == std::string_view::npos) return id;
  std::string_view rest = name.substr(dot);
  if (!rest.starts_with(kKeptInfix)) return std::nullopt;
  rest.remove_prefix(kKeptInfix.size());
  if (rest.empty() ||
      !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return id;
}

// The name a folder renamed away had before: `retired` without ".removing".
std::string former_name(const std::filesystem::path& retired) {
  std::string name = retired.filename().native();
  if (name.ends_with(kRemovingSuffix)) name.resize(name.size() - kRemovingSuffix.size());
  return name;
}

// Marks `folder`, about to be renamed to `retired`. Best effort: a folder
// whose mark could not be written (a full disk) is still deleted by whoever
// renames it; only after a crash is it kept instead of swept or given back.
void write_removal_mark(const std::filesystem::path& folder, const std::filesystem::path& retired) {
  std::ofstream out(folder / kRemovalMark, std::ios::binary | std::ios::trunc);
  out << former_name(retired);
}

bool holds_removal_mark(const std::filesystem::path& retired) {
  const std::filesystem::path mark = retired / kRemovalMark;
  auto type = entry_type(mark);
  if (!type || *type != EntryType::kFile) return false;
  const std::string expected = former_name(retired);
  std::ifstream in(mark, std::ios::binary);
  std::string held(expected.size() + 1, '\0');
  in.read(held.data(), static_cast<std::streamsize>(held.size()));
  held.resize(static_cast<std::size_t>(in.gcount()));
  return held == expected;
}

// Folders renamed away whose rows still name their tasks (RetiredTaskDirs
// before its commit): no sweep deletes them.
class HeldRetirements {
 public:
  static HeldRetirements& instance() {
    static HeldRetirements held;
    return held;
  }
  void hold(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    held_.insert(folder.native());
  }
  void release(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    held_.erase(folder.native());
  }
  bool holds(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    return held_.contains(folder.native());
  }

 private:
  std::mutex mutex_;
  std::set<std::string> held_;
};

// True for a folder in `tasks_folder` that the program itself renamed away
// and marked: the only kind a sweep deletes.
bool is_own_leftover(const std::filesystem::path& tasks_folder, const std::string& name) {
  if (!retired_task_id(name)) return false;
  auto type = entry_type(tasks_folder / name);
  return type && *type == EntryType::kDirectory && holds_removal_mark(tasks_folder / name);
}

// Deletes what earlier removals renamed but could not finish. Best effort: a
// leftover that still resists is tried again next time.
void sweep_removing_leftovers(const std::filesystem::path& tasks_folder) {
  std::vector<std::filesystem::path> leftovers;
  for (const std::string& name : entry_names(tasks_folder)) {
    if (!is_own_leftover(tasks_folder, name)) continue;
    if (HeldRetirements::instance().holds(tasks_folder / name)) continue;
    leftovers.push_back(tasks_folder / name);
  }
  for (const auto& leftover : leftovers) (void)remove_tree(leftover);
}

// Gives a folder renamed away its own name back, then drops its mark (a kill
// between the two leaves a marked folder under its own name, which no sweep
// looks at). When the name is taken or the rename fails, the folder only
// loses its mark, so that no sweep deletes it. True when it has its name back.
bool give_back_retired(const std::filesystem::path& retired) {
  const std::filesystem::path folder = retired.parent_path() / former_name(retired);
  auto type = entry_type(folder);
  if (type && *type == EntryType::kMissing && rename_path(retired, folder)) {
    (void)remove_file(folder / kRemovalMark);
    return true;
  }
  (void)remove_file(retired / kRemovalMark);
  return false;
}

// The `<name>.kept-<n>` folders beside the task folder.
std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& task_folder) {
  const std::string prefix = task_folder.filename().native() + std::string(kKeptInfix);
  std::vector<std::filesystem::path> kept;
  for (const std::string& name : entry_names(task_folder.parent_path())) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view n = std::string_view(name).substr(prefix.size());
    if (n.empty() ||
        !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    auto type = entry_type(task_folder.parent_path() / name);
    if (type && *type == EntryType::kDirectory) kept.push_back(task_folder.parent_path() / name);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// One thread that deletes retired task folders after the commands have
// replied, one folder at a time, so two deletions never meet in one tree.
class BackgroundRemover {
 public:
  static BackgroundRemover& instance() {
    static BackgroundRemover remover;
    return remover;
  }

  void submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { work(stop); });
    ready_.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }

 private:
  void work(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, stop, [this] { return !jobs_.empty(); });
      if (stop.stop_requested()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      if (jobs_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::condition_variable_any idle_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace

Result<std::filesystem::path> prepare_workspace(const std::filesystem::path& project,
                                                const std::filesystem::path& task_folder,
                                                bool isolated) {
  if (auto placed = check_project_path(project); !placed) return fail(placed.error());
  auto project_type = entry_type_followed(project);
  if (!project_type || *project_type != EntryType::kDirectory) {
    return fail(fmt::format("项目目录不可访问：{}", project.native()));
  }
  const std::filesystem::path base = task_folder / kBaseDir;
  const std::filesystem::path workspace = task_folder / kWorkspaceDir;
  const std::filesystem::path base_copy = task_folder / preparing_name(kBaseDir);
  const std::filesystem::path workspace_copy = task_folder / preparing_name(kWorkspaceDir);

  // What a preparation killed midway left is never added to: each copy starts
  // empty, from the project as it is now.
  if (auto cleared = remove_tree(base_copy); !cleared) {
    return fail(std::move(cleared.error()).context("创建基线快照失败"));
  }
  if (auto cleared = remove_tree(workspace_copy); !cleared) {
    return fail(std::move(cleared.error()).context("创建隔离工作区失败"));
  }
  if (auto copied = copy_tree(project, base_copy); !copied) {
    return fail(std::move(copied.error()).context("创建基线快照失败"));
  }
  if (isolated) {
    if (auto copied = copy_tree(project, workspace_copy); !copied) {
      return fail(std::move(copied.error()).context("创建隔离工作区失败"));
    }
    for (std::string_view name : kLinkedDependencyDirs) {
      const std::filesystem::path target = std::filesystem::absolute(project / name);
      auto type = entry_type_followed(target);
      if (!type || *type != EntryType::kDirectory) continue;
      if (auto linked = create_dir_link(target, workspace_copy / name); !linked) {
        return fail(std::move(linked.error()).context(fmt::format("链接依赖目录失败：{}", name)));
      }
    }
  }

  // Only whole copies take their names, so neither name ever stands for a
  // part of the project. A rename never replaces a folder that holds anything.
  if (auto renamed = rename_path(base_copy, base); !renamed) {
    return fail(std::move(renamed.error()).context("创建基线快照失败"));
  }
  if (!isolated) return project;
  if (auto renamed = rename_path(workspace_copy, workspace); !renamed) {
    return fail(std::move(renamed.error()).context("创建隔离工作区失败"));
  }
  return workspace;
}

Result<std::optional<std::filesystem::path>> set_aside_unprepared_task_dir(
    const std::filesystem::path& task_folder) {
  auto type = entry_type(task_folder);
  if (!type) return fail(std::move(type.error()).context("创建基线快照失败"));
  if (*type == EntryType::kMissing) return std::nullopt;
  if (*type == EntryType::kDirectory) {
    bool only_unfinished = true;
    for (const std::string& name : entry_names(task_folder)) {
      if (name != preparing_name(kBaseDir) && name != preparing_name(kWorkspaceDir)) {
        only_unfinished = false;
      }
    }
    // prepare_workspace starts those copies afresh.
    if (only_unfinished) return std::nullopt;
  }
  for (int n = 1;; ++n) {
    std::filesystem::path kept = task_folder;
    kept += fmt::format("{}{}", kKeptInfix, n);
    auto kept_type = entry_type(kept);
    if (!kept_type) return fail(std::move(kept_type.error()).context("创建基线快照失败"));
    if (*kept_type != EntryType::kMissing) continue;
    if (auto renamed = rename_path(task_folder, kept); !renamed) {
      return fail(std::move(renamed.error()).context("创建基线快照失败"));
    }
    return kept;
  }
}

namespace {

// retire_task_dir; with `hold`, the renamed folder is held from every sweep
// before it takes its new name.
Result<std::optional<std::filesystem::path>> retire_folder(const std::filesystem::path& task_folder,
                                                           bool hold) {
  auto type = entry_type(task_folder);
  if (!type) return fail(std::move(type.error()).context("删除任务目录失败"));
  if (*type == EntryType::kMissing) return std::nullopt;

  // The links go first, so nothing below ever reaches the project's folders.
  for (const std::string& copy : {std::string(kWorkspaceDir), preparing_name(kWorkspaceDir)}) {
    for (std::string_view name : kLinkedDependencyDirs) {
      const std::filesystem::path link = task_folder / copy / name;
      auto link_type = entry_type(link);
      if (!link_type || *link_type != EntryType::kSymlink) continue;
      if (auto removed = remove_file(link); !removed) return fail(removed.error());
    }
  }

  // A half-deleted baseline would make a retried apply or discard take the
  // project's files for additions and delete them; after the rename the task
  // folder is either whole or gone.
  std::filesystem::path removing = task_folder;
  removing += kRemovingSuffix;
  auto old_type = entry_type(removing);
  if (old_type && *old_type == EntryType::kDirectory && holds_removal_mark(removing)) {
    // The background remover may be deleting that very leftover.
    wait_for_background_removals();
    if (auto cleared = remove_tree(removing); !cleared) {
      return fail(std::move(cleared.error()).context("删除任务目录失败"));
    }
  }
  // Anything else of that name is not the program's to delete: the rename
  // below fails on it.
  // Marked before the rename, so no kill leaves a renamed folder unmarked; a
  // kill before the rename leaves the mark in a folder under its own name,
  // where nothing looks for one.
  write_removal_mark(task_folder, removing);
  if (hold) HeldRetirements::instance().hold(removing);
  if (auto renamed = rename_path(task_folder, removing); !renamed) {
    if (hold) HeldRetirements::instance().release(removing);
    (void)remove_file(task_folder / kRemovalMark);
    return fail(std::move(renamed.error()).context("删除任务目录失败"));
  }
  return removing;
}

}  // namespace

Result<std::optional<std::filesystem::path>> retire_task_dir(
    const std::filesystem::path& task_folder) {
  return retire_folder(task_folder, false);
}

RetiredTaskDirs::~RetiredTaskDirs() {
  for (const auto& retired : retired_) {
    (void)give_back_retired(retired);
    HeldRetirements::instance().release(retired);
  }
}

Result<void> RetiredTaskDirs::retire(const std::filesystem::path& task_folder) {
  std::vector<std::filesystem::path> folders{task_folder};
  for (auto& kept : kept_copies(task_folder)) folders.push_back(std::move(kept));
  for (const auto& folder : folders) {
    auto retired = retire_folder(folder, true);
    if (!retired) return fail(std::move(retired.error()));
    if (*retired) retired_.push_back(std::move(**retired));
    kill_point("task-folder-retired");
  }
  return {};
}

void RetiredTaskDirs::commit() {
  for (auto& retired : retired_) {
    HeldRetirements::instance().release(retired);
    remove_retired_in_background(std::move(retired));
  }
  retired_.clear();
}

RestoredLeftovers restore_open_task_leftovers(const std::filesystem::path& tasks_folder,
                                              const std::vector<std::string>& open_task_ids) {
  const std::unordered_set<std::string> open(open_task_ids.begin(), open_task_ids.end());
  RestoredLeftovers result;
  std::vector<std::string> names = entry_names(tasks_folder);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Only a marked folder: one the program renamed while its task was open
    // is deleted only after the row is gone, whereas an unmarked one may be
    // half deleted, and half a baseline is worse than none.
    auto id = retired_task_id(name);
    if (!id || !open.contains(std::string(*id))) continue;
    if (!is_own_leftover(tasks_folder, name)) continue;
    const std::filesystem::path retired = tasks_folder / name;
    if (give_back_retired(retired)) {
      result.restored.push_back(tasks_folder / former_name(retired));
    } else {
      result.kept.push_back(retired);
    }
  }
  return result;
}

Result<void> remove_task_dir(const std::filesystem::path& task_folder) {
  sweep_removing_leftovers(task_folder.parent_path());
  auto retired = retire_task_dir(task_folder);
  if (!retired) return fail(retired.error());
  // The task folder is gone now; what resists deletion is swept next time.
  if (*retired) (void)remove_tree(**retired);
  return {};
}

void remove_retired_in_background(std::filesystem::path retired) {
  BackgroundRemover::instance().submit([retired = std::move(retired)] {
    kill_point("background-removal");
    (void)remove_tree(retired);
    sweep_removing_leftovers(retired.parent_path());
  });
}

void sweep_leftovers_in_background(std::filesystem::path tasks_folder) {
  BackgroundRemover::instance().submit(
      [tasks_folder = std::move(tasks_folder)] { sweep_removing_leftovers(tasks_folder); });
}

std::vector<std::string> unowned_task_entries(const std::filesystem::path& data_dir,
                                              const std::vector<std::string>& task_ids) {
  const std::unordered_set<std::string> known(task_ids.begin(), task_ids.end());
  const std::filesystem::path tasks_folder = data_dir / "tasks";
  std::vector<std::string> unowned;
  for (std::string& name : entry_names(tasks_folder)) {
    if (known.contains(name) || is_own_leftover(tasks_folder, name)) continue;
    unowned.push_back(std::move(name));
  }
  std::sort(unowned.begin(), unowned.end());
  return unowned;
}

void wait_for_background_removals() {
  BackgroundRemover::instance().wait_idle();
}

Result<void> remove_task_dirs(const std::filesystem::path& data_dir,
                              const std::vector<std::string>& task_ids) {
  for (const std::string& id : task_ids) {
    auto folder = task_dir(data_dir, id);
    if (!folder) return fail(folder.error());
    if (auto removed = remove_task_dir(*folder); !removed) return removed;
  }
  return {};
}

}  // namespace korvale
