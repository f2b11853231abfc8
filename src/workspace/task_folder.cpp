#include "workspace/task_folder.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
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

// True for a name that retire_task_dir gives: a task folder's name followed
// by ".removing". Only such a folder is ever deleted by a sweep.
bool is_removal_name(std::string_view name) {
  if (!name.ends_with(kRemovingSuffix)) return false;
  name.remove_suffix(kRemovingSuffix.size());
  return task_dir({}, name).has_value();
}

// Deletes what earlier removals renamed but could not finish. Best effort: a
// leftover that still resists is tried again next time.
void sweep_removing_leftovers(const std::filesystem::path& tasks_folder) {
  std::vector<std::filesystem::path> leftovers;
  for (const std::string& name : entry_names(tasks_folder)) {
    if (!is_removal_name(name)) continue;
    auto type = entry_type(tasks_folder / name);
    if (type && *type == EntryType::kDirectory) leftovers.push_back(tasks_folder / name);
  }
  for (const auto& leftover : leftovers) (void)remove_tree(leftover);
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

Result<std::optional<std::filesystem::path>> retire_task_dir(
    const std::filesystem::path& task_folder) {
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
  if (old_type && *old_type != EntryType::kMissing) {
    // The background remover may be deleting that very leftover.
    wait_for_background_removals();
  }
  if (auto cleared = remove_tree(removing); !cleared) {
    return fail(std::move(cleared.error()).context("删除任务目录失败"));
  }
  if (auto renamed = rename_path(task_folder, removing); !renamed) {
    return fail(std::move(renamed.error()).context("删除任务目录失败"));
  }
  return removing;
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
    if (known.contains(name)) continue;
    if (is_removal_name(name)) {
      auto type = entry_type(tasks_folder / name);
      if (type && *type == EntryType::kDirectory) continue;
    }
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
