#pragma once
// The system prompt of a run: the fixed platform rules, the role's
// permissions in words, the role's template with its variables filled in, and
// the project context.

#include <optional>
#include <string>
#include <string_view>

#include "db/records.h"

namespace korvale {

// The six sections, in the order the prompt preview shows them.
struct SystemPrompt {
  std::string platform;
  std::string permissions;
  std::string role;
  std::string project;
  std::string task;
  // What the model receives: platform, permissions, role and project under
  // their headings (the task section is not part of it).
  std::string effective;
};

// The fixed platform rules for agents on this system.
std::string_view platform_rules();

// Renders the prompt for a task; any `workspace_mode` other than "direct"
// counts as isolated. Pure.
SystemPrompt render_system_prompt(std::string_view prompt, const RolePermissions& permissions,
                                  std::string_view description, std::string_view workspace_mode,
                                  const std::optional<Project>& project,
                                  const std::optional<std::string>& workspace_path);

}  // namespace korvale
