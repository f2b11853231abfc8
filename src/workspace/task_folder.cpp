#include "workspace/task_folder.h"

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
#include "workspace/tree.h"

namespace korvale {
namespace {

constexpr std::string_view kRemovingSuffix = ".removing";

// Deletes what earlier removals renamed but could not finish. Best effort: a
// leftover that still resists is tried again next time.
void sweep_removing_leftovers(const std::filesystem::path& tasks_folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> leftovers;
  for (std::filesystem::directory_iterator it(tasks_folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().native().ends_with(kRemovingSuffix)) {
      leftovers.push_back(it->path());
    }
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
  auto project_type = entry_type_followed(project);
  if (!project_type || *project_type != EntryType::kDirectory) {
    return fail(fmt::format("项目目录不可访问：{}", project.native()));
  }
  if (auto copied = copy_tree(project, task_folder / "base"); !copied) {
    return fail(std::move(copied.error()).context("创建基线快照失败"));
  }
  if (!isolated) return project;

  const std::filesystem::path workspace = task_folder / "workspace";
  if (auto copied = copy_tree(project, workspace); !copied) {
    return fail(std::move(copied.error()).context("创建隔离工作区失败"));
  }
  for (std::string_view name : kLinkedDependencyDirs) {
    const std::filesystem::path target = std::filesystem::absolute(project / name);
    auto type = entry_type_followed(target);
    if (!type || *type != EntryType::kDirectory) continue;
    if (auto linked = create_dir_link(target, workspace / name); !linked) {
      return fail(std::move(linked.error()).context(fmt::format("链接依赖目录失败：{}", name)));
    }
  }
  return workspace;
}

Result<std::optional<std::filesystem::path>> retire_task_dir(
    const std::filesystem::path& task_folder) {
  auto type = entry_type(task_folder);
  if (!type) return fail(std::move(type.error()).context("删除任务目录失败"));
  if (*type == EntryType::kMissing) return std::nullopt;

  // The links go first, so nothing below ever reaches the project's folders.
  for (std::string_view name : kLinkedDependencyDirs) {
    const std::filesystem::path link = task_folder / "workspace" / name;
    auto link_type = entry_type(link);
    if (!link_type || *link_type != EntryType::kSymlink) continue;
    if (auto removed = remove_file(link); !removed) return fail(removed.error());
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

void retire_orphaned_task_dirs(const std::filesystem::path& data_dir,
                               const std::vector<std::string>& task_ids) {
  const std::unordered_set<std::string> known(task_ids.begin(), task_ids.end());
  std::vector<std::filesystem::path> orphans;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_dir / "tasks", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (known.contains(name)) continue;
    // Only a name a task folder can have: this also passes over the leftovers.
    auto folder = task_dir(data_dir, name);
    if (!folder) continue;
    auto type = entry_type(*folder);
    if (type && *type == EntryType::kDirectory) orphans.push_back(std::move(*folder));
  }
  for (const auto& orphan : orphans) (void)retire_task_dir(orphan);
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
