// Runs one workspace operation so that a script can time it:
//   workspace_op prepare <project> <task folder>
//   workspace_op diff <base> <workspace> <project>
#include <cstdio>
#include <string_view>

#include "workspace/changes.h"
#include "workspace/task_folder.h"

int main(int argc, char** argv) {
  using namespace korvale;
  const std::string_view op = argc > 1 ? argv[1] : "";
  if (op == "prepare" && argc == 4) {
    auto prepared = prepare_workspace(argv[2], argv[3], true);
    if (!prepared) return std::fprintf(stderr, "%s\n", error_text(prepared.error()).c_str()), 1;
    return 0;
  }
  if (op == "diff" && argc == 5) {
    auto diff = diff_workspace(argv[2], argv[3], argv[4], true);
    if (!diff) return std::fprintf(stderr, "%s\n", error_text(diff.error()).c_str()), 1;
    std::printf("%zu files changed\n", diff->files.size());
    return 0;
  }
  std::fprintf(stderr,
               "usage: workspace_op prepare <project> <task> | diff <base> <ws> <project>\n");
  return 2;
}
