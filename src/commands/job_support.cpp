/*
 * Implements the task-folder helpers: one tells from a task's status, workspace and its folder's
 * "base" copy whether an earlier apply stopped midway, the other renames a task's folder away
 * inside `run_blocking_job`.
 */
#include "commands/job_support.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "workspace/paths.h"
#include "workspace/review.h"
#include "workspace/task_folder.h"

namespace korvale {

bool apply_interrupted(const AppState& state, const Task& task) {
  if (is_final_status(task.status) || !task.workspace_path) return false;
  auto folder = task_dir(state.data_dir, task.id);
  return folder && apply_was_interrupted(*folder / "base");
}

Result<void> retire_task_folder(const AppState& state, const std::string& id) {
  auto retired = run_blocking_job(
      [data_dir = state.data_dir, id]() -> Result<std::optional<std::filesystem::path>> {
        auto folder = task_dir(data_dir, id);
        if (!folder) return fail(folder.error());
        return retire_task_dir(*folder);
      });
  if (!retired) return fail(std::move(retired.error()));
  // The renamed path is handed over for deletion after the reply; an empty optional means nothing
  // to delete.
  if (*retired) remove_retired_in_background(std::move(**retired));
  return {};
}

}  // namespace korvale
