// Runs one workspace operation so that a script can time it from outside:
//   workspace_op prepare <project> <task folder>
//   workspace_op diff <base> <workspace> <project>
//   workspace_op search <workspace> <project> <pattern>
//   workspace_op apply <data dir> <task id> <project>
//   workspace_op remove <folder>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/file_tools.h"
#include "platform/file_ops.h"
#include "workspace/changes.h"
#include "workspace/paths.h"
#include "workspace/review.h"
#include "workspace/task_folder.h"

namespace {

int report(const korvale::Error& error) {
  std::fprintf(stderr, "%s\n", korvale::error_text(error).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvale;
  const std::string_view op = argc > 1 ? argv[1] : "";
  if (op == "prepare" && argc == 4) {
    auto prepared = prepare_workspace(argv[2], argv[3], true);
    return prepared ? 0 : report(prepared.error());
  }
  if (op == "diff" && argc == 5) {
    auto diff = diff_workspace(argv[2], argv[3], argv[4], true);
    if (!diff) return report(diff.error());
    std::printf("%zu files changed\n", diff->files.size());
    return 0;
  }
  if (op == "search" && argc == 5) {
    // The search tool as a run calls it in an isolated working copy.
    auto found = run_file_tool(argv[2], argv[3], "search_files", {{"pattern", argv[4]}}, false);
    if (!found) return report(found.error());
    std::printf("%s\n", found->result.c_str());
    return 0;
  }
  if (op == "apply" && argc == 5) {
    // What the user waits for in an isolated apply: compare, conflicts, copy,
    // then the task folder renamed away. Its deletion runs in the background
    // after the reply, so it is left to the caller here.
    const std::filesystem::path data_dir = argv[2];
    auto folder = task_dir(data_dir, argv[3]);
    if (!folder) return report(folder.error());
    auto applied =
        apply_to_project(*folder / "base", *folder / "workspace", argv[4], argv[3], false, false);
    if (!applied) return report(applied.error());
    auto retired = retire_task_dir(*folder);
    if (!retired) return report(retired.error());
    std::printf("%llu files applied\n", static_cast<unsigned long long>(*applied));
    return 0;
  }
  if (op == "remove" && argc == 3) {
    auto removed = remove_tree(argv[2]);
    return removed ? 0 : report(removed.error());
  }
  std::fprintf(stderr,
               "usage: workspace_op prepare <project> <task> | diff <base> <ws> <project> |\n"
               "       search <ws> <project> <pattern> | apply <data> <task id> <project> |\n"
               "       remove <folder>\n");
  return 2;
}
