#include "lib/run_registry.h"

namespace korvale {

Result<std::stop_source> RunRegistry::insert_run(const std::string& task_id) {
  std::lock_guard lock(runs_mutex_);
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

std::unique_lock<std::mutex> RunRegistry::lock_project_writes(const std::string& project_id) {
  std::mutex* project_lock = nullptr;
  {
    std::lock_guard lock(project_locks_mutex_);
    auto& slot = project_locks_[project_id];
    if (!slot) slot = std::make_unique<std::mutex>();
    project_lock = slot.get();
  }
  // Taken outside the map's lock: the wait may be long.
  return std::unique_lock<std::mutex>(*project_lock);
}

void RunRegistry::insert_approval(const std::string& approval_id, DecisionSender sender) {
  std::optional<DecisionSender> replaced;
  {
    std::lock_guard lock(approvals_mutex_);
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
  pending_approvals_.erase(it);
  return sender;
}

}  // namespace korvale
