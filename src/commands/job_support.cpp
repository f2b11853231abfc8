#include "commands/job_support.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "workspace/paths.h"
#include "workspace/review.h"
#include "workspace/task_folder.h"

namespace korvale {

void remove_apply_leftovers(const AppState& state, const Task& task) {
  if (!task.workspace_path) return;
  auto paths = resolve_workspace_paths(state.db, state.data_dir, task);
  if (!paths) return;
  const auto project_lock = state.registry->lock_project_writes(paths->project);
  (void)run_blocking_job([&]() -> Result<void> {
    remove_interrupted_apply_leftovers(task.id, *paths);
    return {};
  });
}

Result<void> retire_task_folder(const AppState& state, const std::string& id) {
  auto retired = run_blocking_job(
      [data_dir = state.data_dir, id]() -> Result<std::optional<std::filesystem::path>> {
        auto folder = task_dir(data_dir, id);
        if (!folder) return fail(folder.error());
        return retire_task_dir(*folder);
      });
  if (!retired) return fail(std::move(retired.error()));
  if (*retired) remove_retired_in_background(std::move(**retired));
  return {};
}

}  // namespace korvale
