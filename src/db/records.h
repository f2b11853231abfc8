#pragma once
// The records that every subsystem passes around, their JSON forms and the
// strict readers of the two JSON columns.
//
// The `*_to_json` writers keep each record's declared key order (command
// replies, stored JSON columns); the `*_to_value` builders give the same keys
// in ascending byte order (event payloads).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace korvale {

// Every member has a default so that designated initializers may leave
// fields out.

// One model of a catalogue.
struct ModelInfo {
  std::string id{};
  std::optional<std::string> display_name{};

  bool operator==(const ModelInfo&) const = default;
};

// One API service (table `api_profiles`). `auth_configured` is never stored:
// it reads false and the caller sets it from the credential store.
struct Provider {
  std::string id{};
  std::string name{};
  std::string protocol{};
  std::string base_url{};
  std::string auth_type{};
  std::string default_model{};
  std::int64_t max_tokens = 0;
  std::string model_catalog_url{};
  std::vector<ModelInfo> models{};
  std::optional<std::string> models_fetched_at{};
  std::string default_effort{};
  bool auth_configured = false;
  std::string created_at{};
  std::string updated_at{};

  bool operator==(const Provider&) const = default;
};

// The three permissions of a role.
struct RolePermissions {
  bool write_files = false;
  std::string shell{};
  std::vector<std::string> api_domains{};

  bool operator==(const RolePermissions&) const = default;
};

// A role (table `roles`).
struct Role {
  std::string id{};
  std::string name{};
  std::string description{};
  std::optional<std::string> provider_id{};
  std::string prompt{};
  std::int64_t version = 1;
  RolePermissions permissions{};
  std::string created_at{};
  std::string updated_at{};

  bool operator==(const Role&) const = default;
};

// One saved prompt of a role (table `role_versions`).
struct RoleVersion {
  std::string role_id{};
  std::int64_t version = 0;
  std::string prompt{};
  std::optional<std::string> note{};
  std::string created_at{};

  bool operator==(const RoleVersion&) const = default;
};

// A registered folder (table `projects`). `available` is never stored: the
// row mapper computes it from the file system at every read.
struct Project {
  std::string id{};
  std::string name{};
  std::string path{};
  std::string stack{};
  bool git = false;
  bool available = false;
  std::string created_at{};

  bool operator==(const Project&) const = default;
};

// A task without its conversation (table `tasks`).
struct Task {
  std::string id{};
  std::string title{};
  std::string description{};
  std::string project_id{};
  std::string role_id{};
  std::int64_t role_version = 1;
  std::string provider_id{};
  std::string model{};
  std::string effort{};
  std::string status{};
  std::string workspace_mode{};
  std::optional<std::string> workspace_path{};
  std::string created_at{};
  std::string updated_at{};
  std::optional<std::string> completed_at{};

  bool operator==(const Task&) const = default;
};

// One timeline entry of a task (table `run_events`).
struct RunEvent {
  std::string id{};
  std::string task_id{};
  std::string kind{};
  std::string message{};
  std::optional<std::string> detail{};
  std::string created_at{};

  bool operator==(const RunEvent&) const = default;
};

// One approval request (table `approvals`).
struct Approval {
  std::string id{};
  std::string task_id{};
  std::string title{};
  std::string operation{};
  std::string risk{};
  std::string impact{};
  std::string status{};
  std::string created_at{};
  std::optional<std::string> resolved_at{};

  bool operator==(const Approval&) const = default;
};

// True for the task statuses that set `completed_at`: "completed", "failed",
// "applied", "discarded" (compared byte for byte).
[[nodiscard]] bool is_terminal_task_status(std::string_view status);

// JSON writers, keys in the record's declared order; absent optionals are null.
nlohmann::ordered_json provider_to_json(const Provider& provider);
nlohmann::ordered_json model_info_to_json(const ModelInfo& model);
nlohmann::ordered_json role_permissions_to_json(const RolePermissions& permissions);
nlohmann::ordered_json role_to_json(const Role& role);
nlohmann::ordered_json role_version_to_json(const RoleVersion& version);
nlohmann::ordered_json project_to_json(const Project& project);
nlohmann::ordered_json task_to_json(const Task& task);
nlohmann::ordered_json run_event_to_json(const RunEvent& event);
nlohmann::ordered_json approval_to_json(const Approval& approval);

// Event payloads: the writers' keys and values, keys in ascending byte order.
nlohmann::json task_to_value(const Task& task);
nlohmann::json run_event_to_value(const RunEvent& event);
nlohmann::json approval_to_value(const Approval& approval);

// Compact JSON text of the column forms (`permissions_json`, `models_json`).
// Fails with the writer's message when a text is not valid UTF-8.
[[nodiscard]] Result<std::string> role_permissions_to_text(const RolePermissions& permissions);
[[nodiscard]] Result<std::string> model_infos_to_text(const std::vector<ModelInfo>& models);

// Strict readers of a `RolePermissions` object (or its three values as an
// array): `writeFiles` boolean and `shell` string required, `apiDomains`
// string array optional; repeated known keys fail with "duplicate field `x`",
// missing ones with "missing field `x`", text followed by anything but JSON
// white space with "trailing characters".
[[nodiscard]] Result<RolePermissions> role_permissions_from_text(std::string_view text);
[[nodiscard]] Result<RolePermissions> role_permissions_from_value(const nlohmann::json& value);
[[nodiscard]] Result<RolePermissions> role_permissions_from_value(
    const nlohmann::ordered_json& value);

// Strict readers of one `ModelInfo` object: `id` string required,
// `displayName` string or null optional.
[[nodiscard]] Result<ModelInfo> model_info_from_text(std::string_view text);
[[nodiscard]] Result<ModelInfo> model_info_from_value(const nlohmann::json& value);
[[nodiscard]] Result<ModelInfo> model_info_from_value(const nlohmann::ordered_json& value);

// Strict readers of a JSON array of `ModelInfo`.
[[nodiscard]] Result<std::vector<ModelInfo>> model_infos_from_text(std::string_view text);
[[nodiscard]] Result<std::vector<ModelInfo>> model_infos_from_value(const nlohmann::json& value);
[[nodiscard]] Result<std::vector<ModelInfo>> model_infos_from_value(
    const nlohmann::ordered_json& value);

}  // namespace korvale
