#pragma once
// The project commands.

#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_result.h"
#include "lib/app_state.h"

namespace korvale {

// The folder's canonical absolute path, every link resolved; a path that does
// not exist or cannot be resolved fails with the file system's error text.
[[nodiscard]] Result<std::filesystem::path> canonical_project_path(
    const std::filesystem::path& path);

// The stack labels whose markers lie directly in `folder`, in the fixed order
// "Node.js", "TypeScript", "Python", "Rust", "Go", "Java", ".NET", "PHP".
[[nodiscard]] std::vector<std::string> detect_stack(const std::filesystem::path& folder);

// Every project, newest first (`Project[]`).
[[nodiscard]] CommandResult list_projects(const AppState& ctx);

// Registers a project folder; replies the project.
[[nodiscard]] CommandResult add_project(const AppState& ctx, const std::string& path);

// Removes the project with its tasks and their folders; replies null. Blocks
// for the folder removal (runs off the main thread).
[[nodiscard]] CommandResult remove_project(const AppState& ctx, const std::string& id);

}  // namespace korvale
