#include "workspace/project_path.h"

#include <system_error>

#include <fmt/format.h>

#include "common/text.h"
#include "workspace/paths.h"

namespace korvale {

Error project_path_moved(const std::filesystem::path& project) {
  return Error(
      fmt::format("项目路径已指向别处（路径上出现了符号链接）：{}", utf8_lossy(project.native())));
}

Result<void> check_project_path(const std::filesystem::path& project) {
  // Each folder on the way is looked at itself, never through a link, so a
  // link anywhere is seen, even one that leads nowhere.
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : normalize_path(project)) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(prefix, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) return {};
    if (status.type() == std::filesystem::file_type::symlink) {
      return fail(project_path_moved(project));
    }
  }
  return {};
}

}  // namespace korvale
