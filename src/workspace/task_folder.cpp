#include "workspace/task_folder.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/file_ops.h"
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

Result<void> remove_task_dir(const std::filesystem::path& task_folder) {
  sweep_removing_leftovers(task_folder.parent_path());

  auto type = entry_type(task_folder);
  if (!type) return fail(std::move(type.error()).context("删除任务目录失败"));
  if (*type == EntryType::kMissing) return {};

  // The links go first, so nothing below ever reaches the project's folders.
  for (std::string_view name : kLinkedDependencyDirs) {
    const std::filesystem::path link = task_folder / "workspace" / name;
    auto link_type = entry_type(link);
    if (!link_type || *link_type != EntryType::kSymlink) continue;
    if (auto removed = remove_file(link); !removed) return removed;
  }

  // A half-deleted baseline would make a retried apply or discard take the
  // project's files for additions and delete them; after the rename the task
  // folder is either whole or gone.
  std::filesystem::path removing = task_folder;
  removing += kRemovingSuffix;
  if (auto cleared = remove_tree(removing); !cleared) {
    return fail(std::move(cleared.error()).context("删除任务目录失败"));
  }
  if (auto renamed = rename_path(task_folder, removing); !renamed) {
    return fail(std::move(renamed.error()).context("删除任务目录失败"));
  }
  // The task folder is gone now; what resists deletion is swept next time.
  (void)remove_tree(removing);
  return {};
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
