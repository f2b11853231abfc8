/*
 * Turns the page's JSON command arguments into typed input records and single typed values, with
 * error text built from describe_json_value. Each record reader has a table of Field entries,
 * built once as a function-local static; each entry pairs a key with whether it is required and a
 * reader that checks the type and stores into one member. read_record matches an object's members
 * by key, or an array's elements by position, against that table. CommandArgs looks keys up in its
 * argument object and reports a missing or wrongly typed key as an ArgError naming the key and the
 * command.
 */
#include "commands/command_args.h"

#include <array>
#include <cstdio>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/reader_errors.h"

namespace korvale {

namespace {

using nlohmann::json;

// The found value is put into words by describe_json_value, so every type error in this file reads
// the same way.
std::unexpected<Error> invalid_type(const json& value, std::string_view expected) {
  return invalid_type_error(describe_json_value(value), expected);
}

// One field of an input record: how its value is read and what absence means.
template <class R>
struct Field {
  std::string_view key;
  // True when an absent key is a "missing field" error.
  bool required;
  // Checks the value's type and stores it; null handling is the field's own.
  std::function<Result<void>(R&, const json&)> read;
};

// Only a JSON string passes; null, numbers and booleans fail and are never converted.
Result<std::string> read_string(const json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

// A text field that is required or has a default: null is an error either way.
template <class R>
Field<R> text_field(std::string_view key, std::string R::*member, bool required = true) {
  // Null fails here because read_string rejects it; a non-required key that is absent keeps the
  // value set by read_record's `Record out{}`.
  return {key, required, [member](R& out, const json& value) -> Result<void> {
            auto text = read_string(value);
            if (!text) return std::unexpected(text.error());
            out.*member = std::move(*text);
            return {};
          }};
}

template <class R>
Field<R> optional_text_field(std::string_view key, std::optional<std::string> R::*member) {
  // Null and absence end the same way: the member is empty.
  return {key, false, [member](R& out, const json& value) -> Result<void> {
            if (value.is_null()) {
              out.*member = std::nullopt;
              return {};
            }
            auto text = read_string(value);
            if (!text) return std::unexpected(text.error());
            out.*member = std::move(*text);
            return {};
          }};
}

template <class R>
Field<R> int64_field(std::string_view key, std::int64_t R::*member) {
  return {key, true, [member](R& out, const json& value) -> Result<void> {
            // A non-negative JSON integer is read as unsigned, so the signed range is checked by
            // hand: 9223372036854775808 fails with the i64 message, 9223372036854775807 is stored.
            if (value.is_number_unsigned()) {
              auto number = value.get<std::uint64_t>();
              if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return fail(fmt::format("invalid value: integer `{}`, expected i64", number));
              }
              out.*member = static_cast<std::int64_t>(number);
              return {};
            }
            // A number with a fraction or an exponent is a float, even 8192.0.
            if (!value.is_number_integer()) return invalid_type(value, "i64");
            // Negative integers reach this line, because they are stored as signed values.
            out.*member = value.get<std::int64_t>();
            return {};
          }};
}

template <class Record>
Result<Record> read_record(const json& value, std::string_view name,
                           const std::vector<Field<Record>>& fields) {
  // Value-initialised, so an absent optional field stays empty and an absent non-required text
  // field stays empty.
  Record out{};
  if (value.is_object()) {
    // Marks the fields that were given, so missing required fields can be found once every member
    // has been visited.
    std::vector<bool> seen(fields.size(), false);
    // nlohmann::json keeps object members sorted by key bytes, which is the
    // visiting order the page's errors depend on.
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A member whose key matches no field is skipped without error; the first field whose reader
      // fails stops the whole read with that reader's error.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != it.key()) continue;
        if (auto read = fields[i].read(out, it.value()); !read) {
          return std::unexpected(read.error());
        }
        seen[i] = true;
        break;
      }
    }
    // Checked in table order, so when both name and baseUrl are missing from a ProviderInput, only
    // name is reported.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) {
        return missing_field_error(fields[i].key);
      }
    }
    return out;
  }
  // Element i goes to field i whatever the field's required flag, so in this form every field must
  // be present; a null element is passed to the reader, which the optional fields accept.
  if (value.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Earlier elements are read first, so a type error in element 1 wins over a short array. A
      // 3-element ProviderInput array fails at i = 3 with length 3 and "struct ProviderInput with
      // 10 elements"; an empty PreviewInput array fails at once.
      if (i >= value.size()) {
        return invalid_length_error(value.size(),
                                    fmt::format("struct {} with {} elements", name, fields.size()));
      }
      if (auto read = fields[i].read(out, value[i]); !read) return std::unexpected(read.error());
    }
    // Extra elements are reported only after every field has been read without error.
    if (value.size() > fields.size()) {
      return invalid_length_error(value.size(), "fewer elements in array");
    }
    return out;
  }
  // Anything else, such as a string or a number, is a type error naming the expected struct.
  return invalid_type(value, fmt::format("struct {}", name));
}

// Quotes, backslashes and the three common control characters get their short escapes; bytes of
// 0x80 and above are copied unchanged, so UTF-8 text passes through whole.
void append_escaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

// Integers and floats are shown through dump(), strings escaped, and arrays, objects, binary and
// null by their kind alone.
std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return describe_unexpected(JsonKind::kNull, "");
    case json::value_t::boolean:
      return describe_unexpected(JsonKind::kBool, value.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
    // Signed and unsigned integers both count as kInteger.
    case json::value_t::number_unsigned:
      return describe_unexpected(JsonKind::kInteger, value.dump());
    case json::value_t::number_float:
      return describe_unexpected(JsonKind::kFloat, value.dump());
    case json::value_t::string: {
      std::string shown;
      append_escaped(shown, value.get_ref<const std::string&>());
      return describe_unexpected(JsonKind::kString, shown);
    }
    case json::value_t::binary:
      return describe_unexpected(JsonKind::kBinary, "");
    case json::value_t::array:
      return describe_unexpected(JsonKind::kArray, "");
    case json::value_t::object:
      return describe_unexpected(JsonKind::kObject, "");
    case json::value_t::discarded:
      break;
  }
  // Only a discarded value reaches this line; it is described as plain "value".
  return "value";
}

Result<ProviderInput> provider_input_from_value(const json& value) {
  using R = ProviderInput;
  // Required keys are name, baseUrl, authType, defaultModel and maxTokens; modelCatalogUrl and
  // defaultEffort may be absent but not null.
  static const std::vector<Field<R>> fields = {
      optional_text_field<R>("id", &R::id),
      text_field<R>("name", &R::name),
      text_field<R>("baseUrl", &R::base_url),
      text_field<R>("authType", &R::auth_type),
      text_field<R>("defaultModel", &R::default_model),
      int64_field<R>("maxTokens", &R::max_tokens),
      text_field<R>("modelCatalogUrl", &R::model_catalog_url, false),
      text_field<R>("defaultEffort", &R::default_effort, false),
      {"models", false,
       [](R& out, const json& v) -> Result<void> {
         if (v.is_null()) {
           out.models = std::nullopt;
           return {};
         }
         // Errors from model_infos_from_value are returned as they are.
         auto models = model_infos_from_value(v);
         if (!models) return std::unexpected(models.error());
         out.models = std::move(*models);
         return {};
       }},
      optional_text_field<R>("token", &R::token),
  };
  return read_record(value, "ProviderInput", fields);
}

Result<RoleInput> role_input_from_value(const json& value) {
  using R = RoleInput;
  static const std::vector<Field<R>> fields = {
      optional_text_field<R>("id", &R::id),
      text_field<R>("name", &R::name),
      text_field<R>("description", &R::description),
      optional_text_field<R>("providerId", &R::provider_id),
      text_field<R>("prompt", &R::prompt),
      {"permissions", true,
       [](R& out, const json& v) -> Result<void> {
         // Required, and null is not handled here: it goes to role_permissions_from_value, which
         // decides.
         auto permissions = role_permissions_from_value(v);
         if (!permissions) return std::unexpected(permissions.error());
         out.permissions = std::move(*permissions);
         return {};
       }},
      optional_text_field<R>("note", &R::note),
  };
  return read_record(value, "RoleInput", fields);
}

Result<PreviewInput> preview_input_from_value(const json& value) {
  using R = PreviewInput;
  // Every field may be absent, so an empty object gives a PreviewInput with all members empty.
  static const std::vector<Field<R>> fields = {
      optional_text_field<R>("prompt", &R::prompt),
      {"permissions", false,
       [](R& out, const json& v) -> Result<void> {
         if (v.is_null()) {
           out.permissions = std::nullopt;
           return {};
         }
         auto permissions = role_permissions_from_value(v);
         if (!permissions) return std::unexpected(permissions.error());
         out.permissions = std::move(*permissions);
         return {};
       }},
      optional_text_field<R>("projectId", &R::project_id),
      optional_text_field<R>("description", &R::description),
      optional_text_field<R>("workspaceMode", &R::workspace_mode),
      optional_text_field<R>("taskId", &R::task_id),
  };
  return read_record(value, "PreviewInput", fields);
}

Result<TaskInput> task_input_from_value(const json& value) {
  using R = TaskInput;
  static const std::vector<Field<R>> fields = {
      optional_text_field<R>("title", &R::title),
      text_field<R>("description", &R::description),
      text_field<R>("projectId", &R::project_id),
      text_field<R>("roleId", &R::role_id),
      optional_text_field<R>("providerId", &R::provider_id),
      optional_text_field<R>("model", &R::model),
      optional_text_field<R>("effort", &R::effort),
      text_field<R>("workspaceMode", &R::workspace_mode),
  };
  return read_record(value, "TaskInput", fields);
}

Result<FetchModelsInput> fetch_models_input_from_value(const json& value) {
  using R = FetchModelsInput;
  static const std::vector<Field<R>> fields = {
      optional_text_field<R>("providerId", &R::provider_id),
      text_field<R>("baseUrl", &R::base_url),
      text_field<R>("modelCatalogUrl", &R::model_catalog_url, false),
      text_field<R>("authType", &R::auth_type),
      optional_text_field<R>("token", &R::token),
  };
  return read_record(value, "FetchModelsInput", fields);
}

std::string ArgError::text() const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Arguments that are not an object (an array, null) behave as if they had no keys, so every
// required key is then reported as missing.
const json* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

ArgError CommandArgs::missing(std::string_view key) const {
  // The reason text names both the command and the key.
  return ArgError{std::string(key), command_,
                  fmt::format("command {} missing required key {}", command_, key)};
}

ArgError CommandArgs::wrong(std::string_view key, std::string reason) const {
  return ArgError{std::string(key), command_, std::move(reason)};
}

ArgResult<std::string> CommandArgs::text(std::string_view key) const {
  // A key present with null counts as present, so text() and boolean() report it as the wrong
  // type, not as missing.
  const json* value = find(key);
  if (value == nullptr) return std::unexpected(missing(key));
  if (!value->is_string()) {
    return std::unexpected(wrong(
        key, fmt::format("invalid type: {}, expected a string", describe_json_value(*value))));
  }
  return value->get<std::string>();
}

ArgResult<bool> CommandArgs::boolean(std::string_view key) const {
  const json* value = find(key);
  if (value == nullptr) return std::unexpected(missing(key));
  if (!value->is_boolean()) {
    return std::unexpected(wrong(
        key, fmt::format("invalid type: {}, expected a boolean", describe_json_value(*value))));
  }
  return value->get<bool>();
}

ArgResult<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  const json* value = find(key);
  // Absence and null both give an empty optional; only a non-string, non-null value is an error.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return std::unexpected(wrong(
        key, fmt::format("invalid type: {}, expected a string", describe_json_value(*value))));
  }
  return std::optional<std::string>(value->get<std::string>());
}

Result<void> validate_effort(std::string_view effort) {
  // The empty string is one of the six accepted values; the comparison is exact, so "High" or "
  // low" fails.
  static constexpr std::array<std::string_view, 6> kEfforts = {"",     "low",   "medium",
                                                               "high", "xhigh", "max"};
  for (std::string_view allowed : kEfforts) {
    if (effort == allowed) return {};
  }
  return fail(fmt::format("无效的推理强度：{}", effort));
}

}  // namespace korvale
