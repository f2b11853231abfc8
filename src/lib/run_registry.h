#pragma once
// The registry of live runs, of tasks being applied or discarded, and of the
// approvals whose run is waiting for a decision.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "lib/decision_channel.h"

namespace korvale {

// What `try_begin_finalizing` found.
enum class FinalizeStart {
  Started,            // the task is now marked as finalizing
  Running,            // a run is active for the task
  AlreadyFinalizing,  // another apply or discard of the task has not ended
};

// Something the registry handed out (a project's write lock, a task creation,
// a project removal), given back when the hold goes. An empty hold was refused.
class RegistryHold {
 public:
  RegistryHold() = default;
  RegistryHold(RegistryHold&& other) noexcept : release_(std::exchange(other.release_, {})) {}
  RegistryHold& operator=(RegistryHold&&) = delete;
  ~RegistryHold() {
    if (release_) release_();
  }
  explicit operator bool() const { return static_cast<bool>(release_); }

 private:
  friend class RunRegistry;
  explicit RegistryHold(std::function<void()> release) : release_(std::move(release)) {}
  std::function<void()> release_;
};

// True when one folder is the other or lies inside it, compared component by
// component (so "/p2" is not inside "/p"). Both paths absolute and normal.
bool folders_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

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

  // Takes the write lock of the project folder `project`, waiting while a
  // holder has the lock of a folder that overlaps it (the same folder, by its
  // canonical path, or one inside the other); given back when the hold goes.
  // The jobs that write a project's files take it from their first look at the
  // project to their last write, so two of them never interleave on one file,
  // even when their projects are nested.
  [[nodiscard]] RegistryHold lock_project_writes(const std::filesystem::path& project);

  // Holds the creation of a task of the project; empty (refused) while the
  // project is being removed.
  [[nodiscard]] RegistryHold begin_task_creation(const std::string& project_id);
  // Marks the project as being removed, after waiting for the task creations
  // under way for it to end, so the removal sees every task it will take away.
  [[nodiscard]] RegistryHold begin_project_removal(const std::string& project_id);

  // Registers the waiter of an approval.
  void insert_approval(const std::string& approval_id, DecisionSender sender);
  // Removes and gives the waiter of an approval, if one is registered.
  [[nodiscard]] std::optional<DecisionSender> take_approval(const std::string& approval_id);

 private:
  mutable std::mutex runs_mutex_;
  std::unordered_map<std::string, std::stop_source> active_runs_;
  std::unordered_set<std::string> finalizing_;  // under runs_mutex_

  // The project folders being written, the task creations under way and the
  // projects being removed, with one condition for every change of them.
  std::mutex projects_mutex_;
  std::condition_variable projects_changed_;
  std::vector<std::filesystem::path> written_folders_;
  std::unordered_map<std::string, int> creations_;
  std::unordered_map<std::string, int> removals_;

  mutable std::mutex approvals_mutex_;
  std::unordered_map<std::string, DecisionSender> pending_approvals_;
};

}  // namespace korvale
