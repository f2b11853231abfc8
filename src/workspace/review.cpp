#include "workspace/review.h"

#include <fmt/format.h>

#include "common/text.h"
#include "db/project_store.h"
#include "platform/file_ops.h"
#include "workspace/paths.h"
#include "workspace/task_folder.h"

namespace korvale {
namespace {

struct Target {
  const FileChange* change;
  std::filesystem::path path;
};

// Confines every key to the project and refuses a link anywhere between the
// root and the target, so no write or deletion can leave the project through
// a link. Runs over all changes before the first write.
Result<std::vector<Target>> check_targets(const std::filesystem::path& project_root,
                                          const std::vector<FileChange>& changes) {
  std::vector<Target> targets;
  targets.reserve(changes.size());
  const std::filesystem::path root = normalize_path(project_root);
  for (const FileChange& change : changes) {
    auto target = confine_key_in_root(project_root, change.path);
    if (!target) return fail(target.error());
    const std::filesystem::path relative = target->lexically_relative(root);
    std::filesystem::path at = root;
    for (const auto& part : relative) {
      at /= part;
      auto type = entry_type(at);
      if (!type) return fail(type.error());
      if (*type == EntryType::kMissing) break;
      if (*type == EntryType::kSymlink) {
        return fail(fmt::format("路径超出工作区范围：{}", utf8_lossy(change.path)));
      }
    }
    targets.push_back({&change, std::move(*target)});
  }
  return targets;
}

Result<void> delete_target(const Target& target) {
  auto type = entry_type(target.path);
  if (type && *type == EntryType::kMissing) return {};
  auto removed = type ? remove_file(target.path) : fail(type.error());
  if (!removed) {
    return fail(std::move(removed.error())
                    .context(fmt::format("删除文件失败：{}", utf8_lossy(target.change->path))));
  }
  return {};
}

Result<void> copy_target(const std::filesystem::path& from_root, const Target& target,
                         std::string_view context) {
  if (auto made = make_directories(target.path.parent_path()); !made) return made;
  if (auto copied = copy_regular_file(from_root / target.change->path, target.path); !copied) {
    return fail(std::move(copied.error())
                    .context(fmt::format(fmt::runtime(context), utf8_lossy(target.change->path))));
  }
  return {};
}

// Fails unless `path` is an existing folder: the jobs must never take a lost
// baseline or working copy for an empty tree.
Result<void> require_folder(const std::filesystem::path& path, std::string_view message) {
  auto type = entry_type_followed(path);
  if (type && *type == EntryType::kDirectory) return {};
  Error error =
      type ? Error(fmt::format(fmt::runtime(message), path.native()))
           : std::move(type.error()).context(fmt::format(fmt::runtime(message), path.native()));
  return fail(std::move(error));
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += utf8_lossy(line);
  }
  return out;
}

}  // namespace

Result<WorkspacePaths> resolve_workspace_paths(const Database& db,
                                               const std::filesystem::path& data_dir,
                                               const Task& task) {
  auto folder = task_dir(data_dir, task.id);
  if (!folder) return fail(folder.error());
  if (!task.workspace_path) return fail("任务尚未创建工作区");
  auto project = get_project(db, task.project_id);
  if (!project) return fail(project.error());
  return WorkspacePaths{.base = *folder / "base",
                        .workspace = std::filesystem::path(*task.workspace_path),
                        .project = std::filesystem::path(project->path)};
}

Result<void> apply_changes(const std::filesystem::path& workspace_root,
                           const std::filesystem::path& project_root,
                           const std::vector<FileChange>& changes) {
  auto targets = check_targets(project_root, changes);
  if (!targets) return fail(targets.error());
  for (const Target& target : *targets) {
    auto done = target.change->status == "deleted"
                    ? delete_target(target)
                    : copy_target(workspace_root, target, "写入文件失败：{}");
    if (!done) return done;
  }
  return {};
}

Result<void> restore_changes(const std::filesystem::path& base_root,
                             const std::filesystem::path& project_root,
                             const std::vector<FileChange>& changes) {
  auto targets = check_targets(project_root, changes);
  if (!targets) return fail(targets.error());
  for (const Target& target : *targets) {
    auto done = target.change->status == "added"
                    ? delete_target(target)
                    : copy_target(base_root, target, "恢复文件失败：{}");
    if (!done) return done;
  }
  return {};
}

Result<std::uint64_t> apply_workspace(std::filesystem::path base, std::filesystem::path workspace,
                                      std::filesystem::path project, std::filesystem::path data_dir,
                                      std::string task_id, bool direct, bool force) {
  if (auto ok = require_folder(base, "基线快照不存在：{}"); !ok) return fail(ok.error());
  if (!direct) {
    if (auto ok = require_folder(workspace, "工作区不存在：{}"); !ok) return fail(ok.error());
  }

  auto changes = compute_changes(base, workspace);
  if (!changes) return fail(changes.error());
  if (!direct) {
    const auto conflicts = collect_conflicts(*changes, project, base);
    if (!conflicts.empty() && !force) return fail("CONFLICT:" + join_lines(conflicts));
    if (auto applied = apply_changes(workspace, project, *changes); !applied) {
      return fail(applied.error());
    }
  }
  // The id is checked only when the task folder goes; callers that resolved the
  // paths through task_dir have checked it before.
  auto folder = task_dir(data_dir, task_id);
  if (!folder) return fail(folder.error());
  if (auto removed = remove_task_dir(*folder); !removed) return fail(removed.error());
  return changes->size();
}

Result<std::uint64_t> discard_workspace(std::filesystem::path data_dir, std::string task_id,
                                        std::optional<WorkspacePaths> paths, bool direct) {
  std::uint64_t count = 0;
  if (direct && paths) {
    if (auto ok = require_folder(paths->base, "基线快照不存在：{}"); !ok) return fail(ok.error());
    auto changes = compute_changes(paths->base, paths->project);
    if (!changes) return fail(changes.error());
    if (auto restored = restore_changes(paths->base, paths->project, *changes); !restored) {
      return fail(restored.error());
    }
    count = changes->size();
  }
  auto folder = task_dir(data_dir, task_id);
  if (!folder) return fail(folder.error());
  if (auto removed = remove_task_dir(*folder); !removed) return fail(removed.error());
  return count;
}

}  // namespace korvale
