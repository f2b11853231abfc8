#include "commands/review_commands.h"

#include "commands/job_support.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "agent/run_control.h"
#include "agent/run_events.h"
#include "db/task_store.h"
#include "workspace/changes.h"
#include "workspace/paths.h"
#include "workspace/review.h"

namespace korvale {

namespace {

// `ensure_can_finalize`: the task must not run and must not be closed yet.
// On success `marks` holds the task's mark, which keeps runs away until the
// command ends, and `task` holds the record as stored once the mark was taken.
Result<void> ensure_can_finalize(const AppState& ctx, Task& task, FinalizingMarks& marks) {
  if (auto taken = marks.take(task.id, "请先暂停任务"); !taken) return taken;
  // Read again under the mark: another review may have closed the task, or a
  // run may have set its workspace, since the first read.
  auto current = get_task(ctx.db, task.id);
  if (!current) return fail(std::move(current.error()));
  task = std::move(*current);
  if (is_final_status(task.status)) return fail("任务已验收结束");
  return {};
}

}  // namespace

CommandResult get_task_diff(const AppState& ctx, const std::string& id) {
  const AppState state = clone_app_state(ctx);
  auto task = get_task(state.db, id);
  if (!task) return fail(std::move(task.error()));
  if (!task->workspace_path || is_final_status(task->status)) {
    return task_diff_to_json(TaskDiff{});
  }
  auto paths = resolve_workspace_paths(state.db, state.data_dir, *task);
  if (!paths) return fail(std::move(paths.error()));

  const bool isolated = task->workspace_mode != "direct";
  auto diff = run_blocking_job([paths = *paths, isolated] {
    return diff_workspace(paths.base, paths.workspace, paths.project, isolated,
                          isolated && apply_was_interrupted(paths.base));
  });
  if (!diff) return fail(std::move(diff.error()));
  return task_diff_to_json(*diff);
}

CommandResult apply_task(const AppState& ctx, const std::string& id, bool force) {
  const AppState state = clone_app_state(ctx);
  auto task = get_task(state.db, id);
  if (!task) return fail(std::move(task.error()));
  FinalizingMarks marks(*state.registry);
  if (auto ready = ensure_can_finalize(state, *task, marks); !ready) return fail(ready.error());

  const bool direct = task->workspace_mode == "direct";
  auto paths = resolve_workspace_paths(state.db, state.data_dir, *task);
  if (!paths) return fail(std::move(paths.error()));

  // From the conflict check to the last write no other job writes the
  // project's folder or one nested with it, so a second apply sees this one's
  // files as conflicts.
  auto applied = [&] {
    const auto project_lock = state.registry->lock_project_writes(paths->project);
    return run_blocking_job([paths = *paths, id, direct, force] {
      return apply_to_project(paths.base, paths.workspace, paths.project, id, direct, force);
    });
  }();
  if (!applied) return fail(std::move(applied.error()));

  // The project holds the result now: the status says so before the task
  // folder goes, so a crash from here on leaves the task "applied". Unstored
  // (a full disk), the folder stays and the same apply can finish later.
  if (auto closed = record_closing_status(
          state, id, fmt::format("已将 {} 个文件的修改应用到项目", *applied), "applied");
      !closed) {
    return fail(std::move(closed.error()));
  }
  if (auto retired = retire_task_folder(state, id); !retired) return fail(retired.error());
  return *applied;
}

CommandResult discard_task(const AppState& ctx, const std::string& id) {
  const AppState state = clone_app_state(ctx);
  auto task = get_task(state.db, id);
  if (!task) return fail(std::move(task.error()));
  FinalizingMarks marks(*state.registry);
  if (auto ready = ensure_can_finalize(state, *task, marks); !ready) return fail(ready.error());

  const bool direct = task->workspace_mode == "direct";
  std::optional<WorkspacePaths> paths;
  if (task->workspace_path) {
    auto resolved = resolve_workspace_paths(state.db, state.data_dir, *task);
    if (!resolved) return fail(std::move(resolved.error()));
    paths = std::move(*resolved);
  }

  // The folder is named before anything changes, so an id unfit for one
  // fails while the task is still open.
  if (auto folder = task_dir(state.data_dir, id); !folder) {
    return fail(std::move(folder.error()));
  }
  auto discarded = [&] {
    // Without paths the job touches no project.
    const RegistryHold project_lock =
        paths ? state.registry->lock_project_writes(paths->project) : RegistryHold{};
    return run_blocking_job([id, paths, direct] { return discard_in_project(id, paths, direct); });
  }();
  if (!discarded) return fail(std::move(discarded.error()));

  std::string message;
  if (direct) {
    message = fmt::format("已放弃修改，恢复了 {} 个文件", *discarded);
  } else if (*discarded == 0) {
    message = "已放弃修改，隔离工作区已删除";
  } else {
    // Only after an apply that was killed midway.
    message = fmt::format("已放弃修改，隔离工作区已删除，并撤回了中断的应用写入项目的 {} 个文件",
                          *discarded);
  }
  if (auto closed = record_closing_status(state, id, message, "discarded"); !closed) {
    return fail(std::move(closed.error()));
  }
  if (auto retired = retire_task_folder(state, id); !retired) return fail(retired.error());
  return *discarded;
}

}  // namespace korvale
