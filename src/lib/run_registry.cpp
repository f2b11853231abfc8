/*
 * Coordinates concurrent work through three independently locked tables. Running tasks map to stop
 * sources, and a task cannot be running and finalizing at once. Project folders held for writing
 * exclude any overlapping folder, and pending creations and removals of a project are counted so
 * that each blocks the other, all waiting on one condition variable. Pending approval senders are
 * kept by id until taken.
 */
#include "lib/run_registry.h"

#include <algorithm>
#include <system_error>

#include "common/path_within.h"

namespace korvale {

bool folders_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_within(a, b) || path_within(b, a);
}

Result<std::stop_source> RunRegistry::insert_run(const std::string& task_id) {
  std::lock_guard lock(runs_mutex_);
  // A task being finalized cannot start a new run, just as try_begin_finalizing refuses a running
  // one.
  if (active_runs_.contains(task_id) || finalizing_.contains(task_id)) {
    return fail("任务正在运行");
  }
  std::stop_source source;
  active_runs_.emplace(task_id, source);
  return source;
}

bool RunRegistry::has_run(const std::string& task_id) const {
  std::lock_guard lock(runs_mutex_);
  return active_runs_.contains(task_id);
}

bool RunRegistry::cancel_run(const std::string& task_id) {
  std::stop_source source;
  {
    std::lock_guard lock(runs_mutex_);
    auto it = active_runs_.find(task_id);
    if (it == active_runs_.end()) return false;
    // This copy shares its stop state with the source that insert_run returned, so stopping it
    // stops that run. The result is true whenever the id is registered, even if a stop was already
    // requested.
    source = it->second;
  }
  // Outside the lock: a stop request runs the waiters' stop callbacks.
  source.request_stop();
  return true;
}

void RunRegistry::remove_run(const std::string& task_id) {
  std::lock_guard lock(runs_mutex_);
  active_runs_.erase(task_id);
}

FinalizeStart RunRegistry::try_begin_finalizing(const std::string& task_id) {
  std::lock_guard lock(runs_mutex_);
  if (active_runs_.contains(task_id)) return FinalizeStart::Running;
  if (!finalizing_.insert(task_id).second) return FinalizeStart::AlreadyFinalizing;
  return FinalizeStart::Started;
}

void RunRegistry::end_finalizing(const std::string& task_id) {
  std::lock_guard lock(runs_mutex_);
  finalizing_.erase(task_id);
}

RegistryHold RunRegistry::lock_project_writes(const std::filesystem::path& project) {
  // Outside the lock: resolving may touch the disk. A folder that cannot be
  // resolved (gone, say) is taken as written.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::canonical(project, ec);
  if (ec) folder = std::filesystem::absolute(project, ec).lexically_normal();
  // Turns a path such as "/a/b/" into "/a/b". A root with nothing after it is kept as it is.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();

  std::unique_lock lock(projects_mutex_);
  // Waits until folders_overlap, checked both ways, is false against every folder currently held.
  projects_changed_.wait(lock, [&] {
    return std::none_of(written_folders_.begin(), written_folders_.end(),
                        [&](const auto& held) { return folders_overlap(held, folder); });
  });
  written_folders_.push_back(folder);
  return RegistryHold([this, folder] {
    {
      std::lock_guard released(projects_mutex_);
      written_folders_.erase(std::find(written_folders_.begin(), written_folders_.end(), folder));
    }
    projects_changed_.notify_all();
  });
}

RegistryHold RunRegistry::begin_task_creation(const std::string& project_id) {
  {
    std::lock_guard lock(projects_mutex_);
    // While a removal is marked, no hold is taken and the default RegistryHold is returned.
    if (removals_.contains(project_id)) return {};
    // A count rather than a flag, since several creations may run at once. It is erased at zero,
    // so contains() means "one in progress".
    ++creations_[project_id];
  }
  return RegistryHold([this, project_id] {
    {
      std::lock_guard lock(projects_mutex_);
      if (--creations_[project_id] == 0) creations_.erase(project_id);
    }
    projects_changed_.notify_all();
  });
}

RegistryHold RunRegistry::begin_project_removal(const std::string& project_id) {
  {
    std::unique_lock lock(projects_mutex_);
    // Marked first, so no new creation starts while the wait lasts.
    ++removals_[project_id];
    projects_changed_.wait(lock, [&] { return !creations_.contains(project_id); });
  }
  // This release does not notify, because no wait depends on removals_ shrinking.
  return RegistryHold([this, project_id] {
    std::lock_guard lock(projects_mutex_);
    if (--removals_[project_id] == 0) removals_.erase(project_id);
  });
}

void RunRegistry::insert_approval(const std::string& approval_id, DecisionSender sender) {
  std::optional<DecisionSender> replaced;
  {
    std::lock_guard lock(approvals_mutex_);
    // try_emplace leaves `sender` unmoved when the id already exists, so it can still be moved
    // into the entry.
    auto [it, inserted] = pending_approvals_.try_emplace(approval_id, std::move(sender));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(sender);
    }
  }
  // `replaced` is dropped here, outside the lock, waking its receiver.
}

std::optional<DecisionSender> RunRegistry::take_approval(const std::string& approval_id) {
  std::lock_guard lock(approvals_mutex_);
  auto it = pending_approvals_.find(approval_id);
  if (it == pending_approvals_.end()) return std::nullopt;
  std::optional<DecisionSender> sender(std::move(it->second));
  // Erasing the entry means each sender is handed out at most once.
  pending_approvals_.erase(it);
  return sender;
}

}  // namespace korvale
