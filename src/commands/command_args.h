#pragma once
// The arguments of the commands: plain values read by key from the page's
// argument object, the five input records, and the checks that several
// commands share.
//
// Readers follow one strict rule set so that the page learns exactly which
// argument was wrong: object keys are visited in ascending byte order (the
// order of `nlohmann::json`), the first value of a wrong type ends the
// reading, then the first missing required field in declaration order does.
// An array is read positionally and must hold exactly one value per field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "db/records.h"

namespace korvale {

// The input of `save_provider`.
struct ProviderInput {
  std::optional<std::string> id;
  std::string name;
  std::string base_url;
  std::string auth_type;
  std::string default_model;
  std::int64_t max_tokens = 0;
  std::string model_catalog_url;  // "" when absent
  std::string default_effort;     // "" when absent
  std::optional<std::vector<ModelInfo>> models;
  std::optional<std::string> token;
};

// The input of `save_role`.
struct RoleInput {
  std::optional<std::string> id;
  std::string name;
  std::string description;
  std::optional<std::string> provider_id;
  std::string prompt;
  RolePermissions permissions;
  std::optional<std::string> note;
};

// The input of `preview_prompt`; every field may be left out.
struct PreviewInput {
  std::optional<std::string> prompt;
  std::optional<RolePermissions> permissions;
  std::optional<std::string> project_id;
  std::optional<std::string> description;
  std::optional<std::string> workspace_mode;
  std::optional<std::string> task_id;
};

// The input of `create_task`.
struct TaskInput {
  std::optional<std::string> title;
  std::string description;
  std::string project_id;
  std::string role_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::string workspace_mode;
};

// The input of `fetch_models`.
struct FetchModelsInput {
  std::optional<std::string> provider_id;
  std::string base_url;
  std::string model_catalog_url;  // "" when absent
  std::string auth_type;
  std::optional<std::string> token;
};

// Record readers: the record, or the JSON reader's description of the first
// mismatch ("missing field `name`", "invalid type: null, expected a string",
// "invalid length 7, expected struct TaskInput with 8 elements", ...).
[[nodiscard]] Result<ProviderInput> provider_input_from_value(const nlohmann::json& value);
[[nodiscard]] Result<RoleInput> role_input_from_value(const nlohmann::json& value);
[[nodiscard]] Result<PreviewInput> preview_input_from_value(const nlohmann::json& value);
[[nodiscard]] Result<TaskInput> task_input_from_value(const nlohmann::json& value);
[[nodiscard]] Result<FetchModelsInput> fetch_models_input_from_value(const nlohmann::json& value);

// An argument that could not be read; `text()` is the message the page gets.
struct ArgError {
  std::string key;
  std::string command;
  std::string reason;

  // "invalid args `key` for command `command`: reason".
  [[nodiscard]] std::string text() const;
};

template <class T>
using ArgResult = std::expected<T, ArgError>;

// Reads the command's arguments from its argument object (a missing key is
// "command {name} missing required key {key}", a wrong type the reader's
// description). A non-object argument value counts as one without keys.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::json& args)
      : command_(command), args_(args) {}

  // A required text ("id", "path", "roleId", "text"); null is refused.
  [[nodiscard]] ArgResult<std::string> text(std::string_view key) const;
  // A required boolean ("approve", "force"); null is refused.
  [[nodiscard]] ArgResult<bool> boolean(std::string_view key) const;
  // An optional text ("model", "effort"); absent and null are none.
  [[nodiscard]] ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  // The input record under "input", read with `read`.
  template <class Record>
  [[nodiscard]] ArgResult<Record> input(Result<Record> (*read)(const nlohmann::json&)) const {
    auto value = find("input");
    if (!value) return std::unexpected(missing("input"));
    auto record = read(*value);
    if (!record) return std::unexpected(wrong("input", error_text(record.error())));
    return std::move(*record);
  }

 private:
  const nlohmann::json* find(std::string_view key) const;
  ArgError missing(std::string_view key) const;
  ArgError wrong(std::string_view key, std::string reason) const;

  std::string command_;
  const nlohmann::json& args_;
};

// Accepts "", "low", "medium", "high", "xhigh", "max" exactly; anything else
// fails with "无效的推理强度：{effort}".
[[nodiscard]] Result<void> validate_effort(std::string_view effort);

// Serde-style description of a JSON value in a type mismatch
// ("null", "boolean `true`", "integer `5`", "string \"x\"", "map", ...).
[[nodiscard]] std::string describe_json_value(const nlohmann::json& value);

}  // namespace korvale
