#pragma once
// The registry of live runs, of tasks being applied or discarded, and of the
// approvals whose run is waiting for a decision.

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/error.h"
#include "lib/decision_channel.h"

namespace korvale {

// What `try_begin_finalizing` found.
enum class FinalizeStart {
  Started,            // the task is now marked as finalizing
  Running,            // a run is active for the task
  AlreadyFinalizing,  // another apply or discard of the task has not ended
};

// Live runs (`active_runs`: task id → cancellation source) and waiting approvals
// (`pending_approvals`: approval id → decision sender), each map behind its own
// mutex, held for one lookup, insertion or removal and never together.
class RunRegistry {
 public:
  // Registers a run of `task_id` and gives its cancellation source; fails with
  // "任务正在运行" when the task has a run or is being applied or discarded.
  [[nodiscard]] Result<std::stop_source> insert_run(const std::string& task_id);
  // True while `active_runs` holds the task.
  bool has_run(const std::string& task_id) const;
  // Requests the stop of the task's run; false when it has none. The entry stays.
  bool cancel_run(const std::string& task_id);
  // Removes the task's entry without cancelling it; a missing entry is fine.
  void remove_run(const std::string& task_id);

  // Marks the task as being applied or discarded, so no run can start meanwhile;
  // the test for a run and the mark happen under one lock.
  [[nodiscard]] FinalizeStart try_begin_finalizing(const std::string& task_id);
  // Clears the mark set by a successful `try_begin_finalizing`.
  void end_finalizing(const std::string& task_id);

  // Takes the write lock of the project `project_id`, waiting while another
  // holder has it; released when the returned lock goes. The jobs that write a
  // project's files take it from their first look at the project to their last
  // write, so two of them never interleave on one project.
  [[nodiscard]] std::unique_lock<std::mutex> lock_project_writes(const std::string& project_id);

  // Registers the waiter of an approval.
  void insert_approval(const std::string& approval_id, DecisionSender sender);
  // Removes and gives the waiter of an approval, if one is registered.
  [[nodiscard]] std::optional<DecisionSender> take_approval(const std::string& approval_id);

 private:
  mutable std::mutex runs_mutex_;
  std::unordered_map<std::string, std::stop_source> active_runs_;
  std::unordered_set<std::string> finalizing_;  // under runs_mutex_

  std::mutex project_locks_mutex_;
  // One lock per project written in this process; never removed, so a lock
  // handed out stays valid.
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> project_locks_;

  mutable std::mutex approvals_mutex_;
  std::unordered_map<std::string, DecisionSender> pending_approvals_;
};

}  // namespace korvale
