#pragma once
// Small rules shared by the task, project and review commands.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "db/records.h"
#include "lib/app_state.h"
#include "lib/run_registry.h"

namespace korvale {

// "applied" and "discarded" end a task for good; every other status may go on.
inline bool is_final_status(std::string_view status) {
  return status == "applied" || status == "discarded";
}

// Runs a blocking job to its end on this thread. A job that stops on an
// internal fault ends without a result; it is reported by that description.
template <class Job>
auto run_blocking_job(Job&& job) -> decltype(job()) {
  try {
    return job();
  } catch (const std::exception& e) {
    return fail(fmt::format("后台作业异常结束：{}", e.what()));
  } catch (...) {
    return fail("后台作业异常结束");
  }
}

// The finalizing marks a command holds on tasks while it applies, discards or
// removes them, so that no run of those tasks starts while their folders and
// rows change; every mark taken is released when the guard goes, on every way
// out of the command.
class FinalizingMarks {
 public:
  explicit FinalizingMarks(RunRegistry& registry) : registry_(registry) {}
  FinalizingMarks(const FinalizingMarks&) = delete;
  FinalizingMarks& operator=(const FinalizingMarks&) = delete;
  ~FinalizingMarks() {
    for (const auto& id : held_) registry_.end_finalizing(id);
  }

  // Marks the task; fails with `running_message` when a run holds it, and with
  // "任务正在处理中，请稍后再试" while another apply, discard or removal of it
  // has not ended.
  [[nodiscard]] Result<void> take(const std::string& task_id, std::string_view running_message) {
    switch (registry_.try_begin_finalizing(task_id)) {
      case FinalizeStart::Started:
        held_.push_back(task_id);
        return {};
      case FinalizeStart::Running:
        return fail(std::string(running_message));
      case FinalizeStart::AlreadyFinalizing:
        break;
    }
    return fail("任务正在处理中，请稍后再试");
  }

 private:
  RunRegistry& registry_;
  std::vector<std::string> held_;
};

// True while the task is open and the project may hold part of an apply of it
// that did not finish: until it is applied again or discarded, the task may
// not go on, nor go without its baseline (deleted, or with its project).
bool apply_interrupted(const AppState& state, const Task& task);

// Renames the task's folder away, blocking for that, and leaves its deletion to
// the background remover, so the reply does not wait for it; a task without a
// folder is fine.
[[nodiscard]] Result<void> retire_task_folder(const AppState& state, const std::string& id);

}  // namespace korvale
