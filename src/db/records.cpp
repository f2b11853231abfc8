/*
 * Builds the JSON forms of the shared records and reads the two JSON column types back strictly.
 * Each shared record builder is a template: `ordered_json` instantiates it for the `*_to_json`
 * writers and `json` for the `*_to_value` payloads. Reading has two stages. Text goes through
 * nlohmann's SAX parser into a private `Node` tree, or `node_from_value` copies an already parsed
 * value into one, and then the `read_*` functions walk that tree checking kinds, required keys and
 * repeated keys. Failures from `dump` and from the readers both come back as `Result` errors, not
 * exceptions.
 */
#include "db/records.h"

#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/reader_errors.h"

namespace korvale {
namespace {

// An empty optional becomes JSON null rather than a missing key, so each builder below writes
// every one of its keys.
template <class J>
J optional_text(const std::optional<std::string>& value) {
  return value ? J(*value) : J(nullptr);
}

// One builder per record serves both key orders: `ordered_json` keeps the
// insertion order below, `json` sorts the keys by their bytes.
template <class J>
J model_info_object(const ModelInfo& model) {
  J out = J::object();
  out["id"] = model.id;
  out["displayName"] = optional_text<J>(model.display_name);
  return out;
}

// `apiDomains` starts as an empty array, so a role with no domains still writes `[]`, never null.
template <class J>
J permissions_object(const RolePermissions& permissions) {
  J out = J::object();
  out["writeFiles"] = permissions.write_files;
  out["shell"] = permissions.shell;
  out["apiDomains"] = J::array();
  for (const std::string& domain : permissions.api_domains) out["apiDomains"].push_back(domain);
  return out;
}

// Optional fields become null when unset. With J = json the keys come out sorted, e.g.
// `completedAt` before `createdAt`.
template <class J>
J task_object(const Task& task) {
  J out = J::object();
  out["id"] = task.id;
  out["title"] = task.title;
  out["description"] = task.description;
  out["projectId"] = task.project_id;
  out["roleId"] = task.role_id;
  out["roleVersion"] = task.role_version;
  out["providerId"] = task.provider_id;
  out["model"] = task.model;
  out["effort"] = task.effort;
  out["status"] = task.status;
  out["workspaceMode"] = task.workspace_mode;
  out["workspacePath"] = optional_text<J>(task.workspace_path);
  out["createdAt"] = task.created_at;
  out["updatedAt"] = task.updated_at;
  out["completedAt"] = optional_text<J>(task.completed_at);
  return out;
}

template <class J>
J run_event_object(const RunEvent& event) {
  J out = J::object();
  out["id"] = event.id;
  out["taskId"] = event.task_id;
  out["kind"] = event.kind;
  out["message"] = event.message;
  out["detail"] = optional_text<J>(event.detail);
  out["createdAt"] = event.created_at;
  return out;
}

template <class J>
J approval_object(const Approval& approval) {
  J out = J::object();
  out["id"] = approval.id;
  out["taskId"] = approval.task_id;
  out["title"] = approval.title;
  out["operation"] = approval.operation;
  out["risk"] = approval.risk;
  out["impact"] = approval.impact;
  out["status"] = approval.status;
  out["createdAt"] = approval.created_at;
  out["resolvedAt"] = optional_text<J>(approval.resolved_at);
  return out;
}

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the
// reader's own words follow it.
std::string json_message(const nlohmann::json::exception& error) {
  // Example: a what() text of `[kind] words` comes back as `words`; a text with no leading `[` or
  // no `] ` is returned whole.
  std::string_view text = error.what();
  if (!text.empty() && text.front() == '[') {
    std::size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// ---- Strict reading -------------------------------------------------------
//
// nlohmann's value trees keep only the last of two equal keys, so the strict
// readers work on a tree of their own that keeps every member in order and
// every number as its literal.

struct Node {
  // Numbers are kept as text: a float read from text keeps its literal, so `1.50` stays `1.50`.
  // `kBinary` can only come from an already parsed value.
  enum class Kind { kNull, kBool, kInteger, kFloat, kString, kBinary, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's contents or a number's literal
  std::vector<Node> items;
  // Object members in source order with repeats kept, which is what lets the readers detect a
  // repeated key.
  std::vector<std::pair<std::string, Node>> members;
};

// SAX handler for nlohmann's parser; each callback returns true to continue or false to stop the
// parse. It keeps a stack of pointers to the open containers and appends each new value to the
// innermost one, or makes it the root when none is open.
class NodeBuilder {
 public:
  using json = nlohmann::json;

  explicit NodeBuilder(std::string_view text) : text_(text) {}

  bool null() { return add(Node{}) != nullptr; }
  bool boolean(bool value) {
    Node node;
    node.kind = Node::Kind::kBool;
    node.boolean = value;
    return add(std::move(node)) != nullptr;
  }
  // Integers are stored in their value's decimal form, so the signed and unsigned callbacks give
  // the same kind; only floats keep the literal, the parsed double being ignored.
  bool number_integer(json::number_integer_t value) {
    return number(Node::Kind::kInteger, std::to_string(value));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return number(Node::Kind::kInteger, std::to_string(value));
  }
  bool number_float(json::number_float_t, const json::string_t& literal) {
    return number(Node::Kind::kFloat, literal);
  }
  bool string(json::string_t& value) {
    Node node;
    node.kind = Node::Kind::kString;
    node.text = std::move(value);
    return add(std::move(node)) != nullptr;
  }
  bool binary(json::binary_t&) { return false; }  // JSON text holds no binary values
  bool start_object(std::size_t) { return open(Node::Kind::kObject); }
  // The key waits here until the member's value arrives in `add`, which moves it into the parent's
  // member list.
  bool key(json::string_t& key) {
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::kArray); }
  bool end_array() { return close(); }
  // Returning false ends the parse, so only the first failure is recorded. If `complete_` is
  // already set, the value itself was whole. In that case the library's message is replaced by a
  // trailing-characters one whose line and column are worked out from the byte offset.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) {
    if (complete_) {
      // The whole value was read; what follows is not white space.
      auto [line, column] = line_column(position);
      error_ = fmt::format("trailing characters at line {} column {}", line, column);
    } else {
      error_ = json_message(error);
    }
    return false;
  }

  // `parsed` is the parser's own verdict. A run that ends with containers still open, or that
  // stops without a recorded message, falls back to the end-of-input text.
  Result<Node> finish(bool parsed) {
    if (!parsed || !complete_) return fail(error_.empty() ? "EOF while parsing a value" : error_);
    return std::move(root_);
  }

 private:
  bool number(Node::Kind kind, std::string literal) {
    Node node;
    node.kind = kind;
    node.text = std::move(literal);
    return add(std::move(node)) != nullptr;
  }

  // Example: for `[1,{"a":2}]` the array becomes the root and `open` pushes it. `1` goes into its
  // items; the object is appended and pushed; `2` becomes its member under the pending key `a`.
  Node* add(Node node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      // A scalar root is the whole value, so completion is marked at once; a container root
      // completes only in `close`.
      if (root_.kind != Node::Kind::kArray && root_.kind != Node::Kind::kObject) complete_ = true;
      return &root_;
    }
    // The parent is the innermost open container; it is not touched again
    // until this child is closed, so the pointer stays valid meanwhile.
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::kArray) {
      parent.items.push_back(std::move(node));
      return &parent.items.back();
    }
    parent.members.emplace_back(std::move(key_), std::move(node));
    return &parent.members.back().second;
  }

  // The pushed pointer is the new container's address inside its parent's vector, or the root
  // itself.
  bool open(Node::Kind kind) {
    Node node;
    node.kind = kind;
    Node* added = add(std::move(node));
    stack_.push_back(added);
    return true;
  }

  // An empty stack means the outermost container has ended; anything the parser meets after this
  // is reported as trailing by `parse_error`.
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  std::pair<std::size_t, std::size_t> line_column(std::size_t position) const {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < position && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return {line, column};
  }

  std::string_view text_;
  Node root_;
  std::vector<Node*> stack_;
  std::string key_;
  // Set once a full top-level value has been read; it decides between the trailing-characters
  // error and the parser's own message.
  bool complete_ = false;
  std::string error_;
};

// Parses JSON text; only JSON white space may follow the value.
Result<Node> parse_node(std::string_view text) {
  // nlohmann skips a leading UTF-8 byte-order mark, which is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(
        "parse error at line 1, column 1: syntax error while parsing value - unexpected "
        "byte-order mark");
  }
  NodeBuilder builder(text);
  // An error reported by `sax_parse_bounded` is returned unchanged; otherwise its bool verdict
  // goes to `finish`.
  auto parsed = sax_parse_bounded(text, builder);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return builder.finish(*parsed);
}

// Copies an already parsed value into the same `Node` form the text path builds, so one set of
// readers serves both paths. Numbers take their text from `dump`, and object members follow the
// value's own iteration order.
template <class J>
Node node_from_value(const J& value) {
  Node node;
  if (value.is_null()) return node;
  if (value.is_boolean()) {
    node.kind = Node::Kind::kBool;
    node.boolean = value.template get<bool>();
  } else if (value.is_number_integer()) {
    node.kind = Node::Kind::kInteger;
    node.text = value.dump();
  } else if (value.is_number_float()) {
    node.kind = Node::Kind::kFloat;
    node.text = value.dump();
  } else if (value.is_string()) {
    node.kind = Node::Kind::kString;
    node.text = value.template get<std::string>();
  } else if (value.is_binary()) {
    node.kind = Node::Kind::kBinary;
  } else if (value.is_array()) {
    node.kind = Node::Kind::kArray;
    for (const auto& item : value) node.items.push_back(node_from_value(item));
  } else {
    node.kind = Node::Kind::kObject;
    for (auto it = value.begin(); it != value.end(); ++it) {
      node.members.emplace_back(it.key(), node_from_value(it.value()));
    }
  }
  return node;
}

// The trailing return covers a `kind` value outside the listed enumerators, since the switch has
// no default.
JsonKind kind_of(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return JsonKind::kNull;
    case Node::Kind::kBool:
      return JsonKind::kBool;
    case Node::Kind::kInteger:
      return JsonKind::kInteger;
    case Node::Kind::kFloat:
      return JsonKind::kFloat;
    case Node::Kind::kString:
      return JsonKind::kString;
    case Node::Kind::kBinary:
      return JsonKind::kBinary;
    case Node::Kind::kArray:
      return JsonKind::kArray;
    case Node::Kind::kObject:
      return JsonKind::kObject;
  }
  return JsonKind::kNull;
}

// The value shown in the error is the node's text: a string's contents or a number's literal,
// `true`/`false` for a boolean, and empty for null, arrays and objects.
std::unexpected<Error> invalid_type(const Node& node, std::string_view expected) {
  std::string_view shown = node.text;
  if (node.kind == Node::Kind::kBool) shown = node.boolean ? "true" : "false";
  return invalid_type_error(describe_unexpected(kind_of(node), shown), expected);
}

Result<bool> read_bool(const Node& node) {
  if (node.kind != Node::Kind::kBool) return invalid_type(node, "a boolean");
  return node.boolean;
}

Result<std::string> read_string(const Node& node) {
  if (node.kind != Node::Kind::kString) return invalid_type(node, "a string");
  return node.text;
}

// Stops at the first element that is not a string and returns that element's type error; an empty
// array gives an empty list.
Result<std::vector<std::string>> read_strings(const Node& node) {
  if (node.kind != Node::Kind::kArray) return invalid_type(node, "a sequence");
  std::vector<std::string> out;
  for (const Node& item : node.items) {
    auto text = read_string(item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

constexpr std::string_view kPermissionsStruct = "struct RolePermissions";

Result<RolePermissions> read_permissions(const Node& node) {
  RolePermissions out;
  if (node.kind == Node::Kind::kArray) {
    // The three values in declaration order; `apiDomains` may be left out.
    const auto& items = node.items;
    // Example: `[true]` fails the length check with 1 and `[true, "ask"]` gives no domains. Four
    // or more elements fail with the array's size.
    if (items.size() < 2) {
      return invalid_length_error(items.size(),
                                  fmt::format("{} with 3 elements", kPermissionsStruct));
    }
    if (items.size() > 3) {
      return invalid_length_error(items.size(), "fewer elements in array");
    }
    // Elements are read in position order, and the first bad one ends the read before later ones
    // are looked at.
    auto write_files = read_bool(items[0]);
    if (!write_files) return std::unexpected(write_files.error());
    auto shell = read_string(items[1]);
    if (!shell) return std::unexpected(shell.error());
    out.write_files = *write_files;
    out.shell = std::move(*shell);
    if (items.size() == 3) {
      auto domains = read_strings(items[2]);
      if (!domains) return std::unexpected(domains.error());
      out.api_domains = std::move(*domains);
    }
    return out;
  }
  // Unknown keys are skipped without error; only the three known keys are tracked and checked for
  // repeats.
  if (node.kind != Node::Kind::kObject) return invalid_type(node, kPermissionsStruct);
  bool has_write_files = false;
  bool has_shell = false;
  bool has_domains = false;
  for (const auto& [key, value] : node.members) {
    if (key == "writeFiles") {
      if (has_write_files) return duplicate_field_error(key);
      auto write_files = read_bool(value);
      if (!write_files) return std::unexpected(write_files.error());
      out.write_files = *write_files;
      has_write_files = true;
    } else if (key == "shell") {
      if (has_shell) return duplicate_field_error(key);
      auto shell = read_string(value);
      if (!shell) return std::unexpected(shell.error());
      out.shell = std::move(*shell);
      has_shell = true;
    } else if (key == "apiDomains") {
      if (has_domains) return duplicate_field_error(key);
      auto domains = read_strings(value);
      if (!domains) return std::unexpected(domains.error());
      out.api_domains = std::move(*domains);
      has_domains = true;
    }
  }
  // `apiDomains` has no missing check, so without it the list stays empty. `writeFiles` is
  // reported before `shell` when both are absent.
  if (!has_write_files) return missing_field_error("writeFiles");
  if (!has_shell) return missing_field_error("shell");
  return out;
}

Result<ModelInfo> read_model_info(const Node& node) {
  if (node.kind != Node::Kind::kObject) return invalid_type(node, "struct ModelInfo");
  ModelInfo out;
  bool has_id = false;
  bool has_display_name = false;
  // Members are checked in source order, so the first repeated key or wrong type is the one
  // reported; unknown keys are ignored.
  for (const auto& [key, value] : node.members) {
    if (key == "id") {
      if (has_id) return duplicate_field_error(key);
      auto id = read_string(value);
      if (!id) return std::unexpected(id.error());
      out.id = std::move(*id);
      has_id = true;
    } else if (key == "displayName") {
      if (has_display_name) return duplicate_field_error(key);
      // A null `displayName` counts as present but leaves the optional empty, so a second
      // `displayName`, even a null one, is still a duplicate.
      if (value.kind != Node::Kind::kNull) {
        auto name = read_string(value);
        if (!name) return std::unexpected(name.error());
        out.display_name = std::move(*name);
      }
      has_display_name = true;
    }
  }
  if (!has_id) return missing_field_error("id");
  return out;
}

// One bad element fails the whole list, and `[]` reads as an empty list.
Result<std::vector<ModelInfo>> read_model_infos(const Node& node) {
  if (node.kind != Node::Kind::kArray) return invalid_type(node, "a sequence");
  std::vector<ModelInfo> out;
  for (const Node& item : node.items) {
    auto model = read_model_info(item);
    if (!model) return std::unexpected(model.error());
    out.push_back(std::move(*model));
  }
  return out;
}

template <class T, class Read>
Result<T> read_text(std::string_view text, Read read) {
  auto node = parse_node(text);
  if (!node) return std::unexpected(node.error());
  return read(*node);
}

}  // namespace

// Exact byte match: `Completed`, or `completed` with a trailing space, is not terminal.
bool is_terminal_task_status(std::string_view status) {
  return status == "completed" || status == "failed" || status == "applied" ||
         status == "discarded";
}

// Built directly rather than through a shared template, so providers have only the declared-order
// form; `auth_configured` is written here although `upsert_provider` never stores it.
nlohmann::ordered_json provider_to_json(const Provider& provider) {
  using J = nlohmann::ordered_json;
  J out = J::object();
  out["id"] = provider.id;
  out["name"] = provider.name;
  out["protocol"] = provider.protocol;
  out["baseUrl"] = provider.base_url;
  out["authType"] = provider.auth_type;
  out["defaultModel"] = provider.default_model;
  out["maxTokens"] = provider.max_tokens;
  out["modelCatalogUrl"] = provider.model_catalog_url;
  out["models"] = J::array();
  for (const ModelInfo& model : provider.models)
    out["models"].push_back(model_info_object<J>(model));
  out["modelsFetchedAt"] = optional_text<J>(provider.models_fetched_at);
  out["defaultEffort"] = provider.default_effort;
  out["authConfigured"] = provider.auth_configured;
  out["createdAt"] = provider.created_at;
  out["updatedAt"] = provider.updated_at;
  return out;
}

nlohmann::ordered_json model_info_to_json(const ModelInfo& model) {
  return model_info_object<nlohmann::ordered_json>(model);
}

nlohmann::ordered_json role_permissions_to_json(const RolePermissions& permissions) {
  return permissions_object<nlohmann::ordered_json>(permissions);
}

nlohmann::ordered_json role_to_json(const Role& role) {
  using J = nlohmann::ordered_json;
  J out = J::object();
  out["id"] = role.id;
  out["name"] = role.name;
  out["description"] = role.description;
  out["providerId"] = optional_text<J>(role.provider_id);
  out["prompt"] = role.prompt;
  out["version"] = role.version;
  // Permissions are nested here as an object, unlike the text form in the `permissions_json`
  // column.
  out["permissions"] = permissions_object<J>(role.permissions);
  out["createdAt"] = role.created_at;
  out["updatedAt"] = role.updated_at;
  return out;
}

nlohmann::ordered_json role_version_to_json(const RoleVersion& version) {
  using J = nlohmann::ordered_json;
  J out = J::object();
  out["roleId"] = version.role_id;
  out["version"] = version.version;
  out["prompt"] = version.prompt;
  out["note"] = optional_text<J>(version.note);
  out["createdAt"] = version.created_at;
  return out;
}

nlohmann::ordered_json project_to_json(const Project& project) {
  using J = nlohmann::ordered_json;
  J out = J::object();
  out["id"] = project.id;
  out["name"] = project.name;
  out["path"] = project.path;
  out["stack"] = project.stack;
  out["git"] = project.git;
  out["available"] = project.available;
  out["createdAt"] = project.created_at;
  return out;
}

nlohmann::ordered_json task_to_json(const Task& task) {
  return task_object<nlohmann::ordered_json>(task);
}

nlohmann::ordered_json run_event_to_json(const RunEvent& event) {
  return run_event_object<nlohmann::ordered_json>(event);
}

nlohmann::ordered_json approval_to_json(const Approval& approval) {
  return approval_object<nlohmann::ordered_json>(approval);
}

// Same keys and values as `task_to_json`; only the key order differs, because `json` sorts its
// keys.
nlohmann::json task_to_value(const Task& task) {
  return task_object<nlohmann::json>(task);
}

nlohmann::json run_event_to_value(const RunEvent& event) {
  return run_event_object<nlohmann::json>(event);
}

nlohmann::json approval_to_value(const Approval& approval) {
  return approval_object<nlohmann::json>(approval);
}

Result<std::string> role_permissions_to_text(const RolePermissions& permissions) {
  try {
    // With default settings `dump` throws on a string that is not valid UTF-8; the catch turns
    // that into an error Result without the library's prefix.
    return role_permissions_to_json(permissions).dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(json_message(error));
  }
}

Result<std::string> model_infos_to_text(const std::vector<ModelInfo>& models) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Only `dump` sits inside the try, since the UTF-8 check is made there; no models gives the text
  // `[]`.
  for (const ModelInfo& model : models) list.push_back(model_info_to_json(model));
  try {
    return list.dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(json_message(error));
  }
}

Result<RolePermissions> role_permissions_from_text(std::string_view text) {
  return read_text<RolePermissions>(text, read_permissions);
}
// The `json` and `ordered_json` overloads differ only in the member order `node_from_value` sees,
// which decides which bad member is reported first.
Result<RolePermissions> role_permissions_from_value(const nlohmann::json& value) {
  return read_permissions(node_from_value(value));
}
Result<RolePermissions> role_permissions_from_value(const nlohmann::ordered_json& value) {
  return read_permissions(node_from_value(value));
}

Result<ModelInfo> model_info_from_text(std::string_view text) {
  return read_text<ModelInfo>(text, read_model_info);
}
Result<ModelInfo> model_info_from_value(const nlohmann::json& value) {
  return read_model_info(node_from_value(value));
}
Result<ModelInfo> model_info_from_value(const nlohmann::ordered_json& value) {
  return read_model_info(node_from_value(value));
}

Result<std::vector<ModelInfo>> model_infos_from_text(std::string_view text) {
  return read_text<std::vector<ModelInfo>>(text, read_model_infos);
}
Result<std::vector<ModelInfo>> model_infos_from_value(const nlohmann::json& value) {
  return read_model_infos(node_from_value(value));
}
Result<std::vector<ModelInfo>> model_infos_from_value(const nlohmann::ordered_json& value) {
  return read_model_infos(node_from_value(value));
}

}  // namespace korvale
