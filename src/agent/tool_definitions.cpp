/*
 * Builds the JSON array of tool definitions offered to the model, each an object with a name, a
 * description and an input_schema that is a JSON Schema object. Three small helpers shape single
 * properties and whole tools. tool_definitions appends the tools in a fixed order and leaves out
 * the writing tools or the shell tool according to the role's permissions.
 */
#include "agent/tool_definitions.h"

#include <fmt/format.h>

#include <string>

namespace korvale {

namespace {

using nlohmann::json;

// A schema property with both a type and a description that the model reads.
json prop(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}

// A property with a type only, for a field whose meaning the tool's own description already
// carries, such as the path of edit_file.
json plain_prop(std::string_view type) {
  return {{"type", type}};
}

// Wraps the properties in an object schema; with std::nullopt no "required" key is written at all,
// so every field is optional, as for list_files.
json tool(std::string_view name, std::string_view description, json properties,
          std::optional<json> required) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (required) schema["required"] = std::move(*required);
  return {{"name", name}, {"description", description}, {"input_schema", std::move(schema)}};
}

}  // namespace

// The order of the push_back calls is the order the model sees; list_files, read_file,
// search_files and http_request are pushed unconditionally, so the array is never empty.
json tool_definitions(const RolePermissions& permissions) {
  json tools = json::array();
  tools.push_back(tool("list_files",
                       "列出工作区中的目录内容（自动跳过 .git、node_modules 等目录）。",
                       {{"path", prop("string", "相对工作区根目录的目录路径，默认为根目录")},
                        {"depth", prop("integer", "递归深度 1-4，默认 2")}},
                       std::nullopt));
  tools.push_back(
      tool("read_file",
           "读取工作区中的文本文件，返回带行号的内容。大文件可用 start_line / end_line 分段读取。",
           {{"path", prop("string", "相对工作区根目录的文件路径")},
            {"start_line", prop("integer", "起始行（从 1 开始）")},
            {"end_line", prop("integer", "结束行（包含）")}},
           json::array({"path"})));
  tools.push_back(tool("search_files", "在工作区文件中按正则表达式搜索，返回 文件:行号: 内容。",
                       {{"pattern", prop("string", "正则表达式")},
                        {"path", prop("string", "限定搜索的目录或文件，默认整个工作区")}},
                       json::array({"pattern"})));
  // Both writing tools hang on this one flag, so a role cannot get edit_file without write_file.
  if (permissions.write_files) {
    tools.push_back(tool("write_file",
                         "创建文件或用完整内容覆盖已有文件。修改已有文件时优先使用 edit_file。",
                         {{"path", prop("string", "相对工作区根目录的文件路径")},
                          {"content", prop("string", "文件的完整内容")}},
                         json::array({"path", "content"})));
    tools.push_back(
        tool("edit_file",
             "将文件中唯一出现的 old_text 替换为 new_text。old_text "
             "必须与文件内容完全一致且只出现一次。",
             {{"path", plain_prop("string")},
              {"old_text", prop("string", "要替换的原文（需包含足够上下文以保证唯一）")},
              {"new_text", prop("string", "替换后的内容")}},
             json::array({"path", "old_text", "new_text"})));
  }
  // Any value other than exactly "disabled" offers the shell tool; the mode itself is passed on to
  // run_shell by the executor, not used here.
  if (permissions.shell != "disabled") {
    tools.push_back(tool(
        "run_shell",
        fmt::format("在工作区根目录执行 Shell 命令（{}），用于运行测试、构建、查看 git 状态等。"
                    "命令有 5 分钟超时，不支持交互式输入。",
                    kShellLabel),
        {{"command", prop("string", "要执行的命令")},
         {"unconfined",
          prop("boolean",
               "为 true 时请求用户审批，批准后在受限环境之外以用户的全部权限执行"
               "（未经审批的命令在受限环境中执行）。仅在命令因受限环境而失败时使用，默认 false")}},
        json::array({"command"})));
  }
  // The method is limited by an enum to six verbs, and the headers object accepts only string
  // values; only method and url are required.
  tools.push_back(
      tool("http_request", "发送 HTTP 请求并返回状态码和响应内容，可用于调用用户授权的 API。",
           {{"method",
             {{"type", "string"},
              {"enum", json::array({"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"})}}},
            {"url", prop("string", "完整的 http(s) 地址")},
            {"headers", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}},
            {"body", prop("string", "请求体（通常为 JSON 字符串）")}},
           json::array({"method", "url"})));
  return tools;
}

}  // namespace korvale
