#include "commands/project_commands.h"

#include "commands/job_support.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <array>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/run_control.h"
#include "common/path_within.h"
#include "common/text.h"
#include "db/ids.h"
#include "db/project_store.h"
#include "db/task_store.h"
#include "workspace/paths.h"
#include "workspace/task_folder.h"

namespace korvale {

namespace fs = std::filesystem;

namespace {

struct StackRow {
  std::string_view label;
  std::vector<std::string_view> markers;
};

const std::array<StackRow, 8>& stack_rows() {
  static const std::array<StackRow, 8> rows = {{
      {"Node.js", {"package.json"}},
      {"TypeScript", {"tsconfig.json"}},
      {"Python", {"pyproject.toml", "requirements.txt", "setup.py"}},
      {"Rust", {"Cargo.toml"}},
      {"Go", {"go.mod"}},
      {"Java", {"pom.xml", "build.gradle", "build.gradle.kts"}},
      {".NET", {"global.json", "Directory.Build.props"}},
      {"PHP", {"composer.json"}},
  }};
  return rows;
}

// Like `Path::exists`: links are followed, and an error while asking is no.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// Renames the folders of `task_ids` (and their kept copies) away into
// `retired`, in order; the first failure ends the loop.
Result<void> retire_task_dirs(const fs::path& data_dir, const std::vector<std::string>& task_ids,
                              RetiredTaskDirs& retired) {
  for (const std::string& id : task_ids) {
    auto folder = task_dir(data_dir, id);
    if (!folder) return fail(folder.error());
    if (auto renamed = retired.retire(*folder); !renamed) return renamed;
  }
  return {};
}

}  // namespace

Result<fs::path> canonical_project_path(const fs::path& path) {
  // A path with a NUL byte names no file; `realpath` would see only its start.
  if (path.native().find('\0') != std::string::npos) {
    return fail(std::make_error_code(std::errc::invalid_argument).message());
  }
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return fail(std::error_code(errno, std::generic_category()).message());
  return fs::path(resolved.get());
}

std::vector<std::string> detect_stack(const fs::path& folder) {
  std::vector<std::string> labels;
  for (const StackRow& row : stack_rows()) {
    for (std::string_view marker : row.markers) {
      if (entry_exists(folder / marker)) {
        labels.emplace_back(row.label);
        break;
      }
    }
  }
  return labels;
}

CommandResult list_projects(const AppState& ctx) {
  auto projects = load_projects(ctx.db);
  if (!projects) return std::unexpected(projects.error());
  auto list = nlohmann::ordered_json::array();
  for (const Project& project : *projects) list.push_back(project_to_json(project));
  return list;
}

CommandResult add_project(const AppState& ctx, const std::string& path) {
  const std::string trimmed = trim_unicode(path);
  auto canonical = canonical_project_path(trimmed);
  if (!canonical) return fail(std::move(canonical.error()));
  const std::string path_text = utf8_lossy(canonical->native());

  std::error_code ec;
  if (!fs::is_directory(*canonical, ec) || ec) {
    return fail(fmt::format("目录不存在或不可访问：{}", path_text));
  }

  std::string name = canonical->filename().native();
  if (name.empty() || !is_valid_utf8(name)) name = "未命名项目";

  std::vector<std::string> labels = detect_stack(*canonical);
  const bool git = entry_exists(*canonical / ".git");
  if (git) labels.emplace_back("Git");
  std::string stack;
  for (const auto& label : labels) {
    if (!stack.empty()) stack += " · ";
    stack += label;
  }

  auto existing = find_project_by_path(ctx.db, path_text);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) return fail("该项目已添加");

  fs::path data_dir = ctx.data_dir;
  if (auto canonical_data = canonical_project_path(ctx.data_dir)) data_dir = *canonical_data;
  if (path_within(*canonical, data_dir) || path_within(data_dir, *canonical)) {
    return fail("不能添加包含 Korvale 数据目录的路径");
  }

  Project project{
      .id = new_id("proj"),
      .name = std::move(name),
      .path = path_text,
      .stack = std::move(stack),
      .git = git,
      .available = true,
      .created_at = now_rfc3339(),
  };
  if (auto inserted = insert_project(ctx.db, project); !inserted) {
    return fail(std::move(inserted.error()));
  }
  return project_to_json(project);
}

CommandResult remove_project(const AppState& ctx, const std::string& id) {
  const AppState state = clone_app_state(ctx);
  // From here on no task is created for the project; one whose creation is
  // under way ends first, so its row is among those loaded below.
  const RegistryHold removal = state.registry->begin_project_removal(id);
  auto tasks = load_project_tasks(state.db, id);
  if (!tasks) return fail(std::move(tasks.error()));

  // The marks keep any run of these tasks from starting while their folders
  // and rows go away.
  FinalizingMarks marks(*state.registry);
  std::vector<std::string> task_ids;
  task_ids.reserve(tasks->size());
  for (const Task& task : *tasks) {
    if (auto taken = marks.take(task.id, "该项目有正在运行的任务，请先暂停"); !taken) {
      return fail(taken.error());
    }
    task_ids.push_back(task.id);
  }

  // A task whose apply was interrupted keeps the baseline that can take the
  // apply back: the project goes only once it is applied again or discarded.
  for (const Task& task : *tasks) {
    if (apply_interrupted(state, task)) {
      return fail(
          fmt::format("任务「{}」上次「应用到项目」中途被中断，请先重新应用或放弃修改，再移除项目",
                      task.title));
    }
  }

  // Each folder is renamed away here, and deleted by the background remover
  // only once the rows are gone, so the reply does not wait for it. Until
  // then the folders can take their names back: when the rows stay (a failed
  // delete here, a kill before it) each task keeps its baseline and working
  // copy.
  RetiredTaskDirs retired;
  auto removed = run_blocking_job([&state, &task_ids, &retired] {
    return retire_task_dirs(state.data_dir, task_ids, retired);
  });
  if (!removed) return fail(std::move(removed.error()));

  if (auto deleted = delete_project_row(state.db, id); !deleted) {
    return fail(std::move(deleted.error()));
  }
  retired.commit();
  return nullptr;
}

}  // namespace korvale
