#include "agent/tool_definitions.h"

#include <gtest/gtest.h>

namespace korvale {
namespace {

RolePermissions permissions(bool write, std::string shell, std::vector<std::string> domains = {}) {
  RolePermissions p;
  p.write_files = write;
  p.shell = std::move(shell);
  p.api_domains = std::move(domains);
  return p;
}

std::vector<std::string> names(const nlohmann::json& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t["name"].get<std::string>());
  return out;
}

struct FilterCase {
  const char* label;
  RolePermissions permissions;
  std::vector<std::string> expected;
};

class ToolFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ToolFilter, OffersToolsByPermission) {
  EXPECT_EQ(names(tool_definitions(GetParam().permissions)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ToolFilter,
    ::testing::Values(FilterCase{"read_only_no_shell",
                                 permissions(false, "disabled"),
                                 {"list_files", "read_file", "search_files", "http_request"}},
                      FilterCase{"all_seven",
                                 permissions(true, "approval-all", {"api.github.com"}),
                                 {"list_files", "read_file", "search_files", "write_file",
                                  "edit_file", "run_shell", "http_request"}},
                      FilterCase{
                          "capital_disabled_keeps_shell",
                          permissions(false, "Disabled"),
                          {"list_files", "read_file", "search_files", "run_shell", "http_request"}},
                      FilterCase{"write_without_shell",
                                 permissions(true, "disabled"),
                                 {"list_files", "read_file", "search_files", "write_file",
                                  "edit_file", "http_request"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ToolDefinitions, FirstDefinitionSerialisesInByteOrderWithoutRequired) {
  auto tools = tool_definitions(permissions(false, "disabled"));
  EXPECT_EQ(
      tools[0].dump(),
      R"({"description":"列出工作区中的目录内容（自动跳过 .git、node_modules 等目录）。",)"
      R"("input_schema":{"properties":{"depth":{"description":"递归深度 1-4，默认 2","type":"integer"},)"
      R"("path":{"description":"相对工作区根目录的目录路径，默认为根目录","type":"string"}},)"
      R"("type":"object"},"name":"list_files"})");
}

TEST(ToolDefinitions, FullListSerialisesExactly) {
  auto tools = tool_definitions(permissions(true, "auto-low-risk"));
  ASSERT_EQ(tools.size(), 7u);
  EXPECT_EQ(
      tools[1].dump(),
      R"({"description":"读取工作区中的文本文件，返回带行号的内容。大文件可用 start_line / end_line 分段读取。",)"
      R"("input_schema":{"properties":{"end_line":{"description":"结束行（包含）","type":"integer"},)"
      R"("path":{"description":"相对工作区根目录的文件路径","type":"string"},)"
      R"("start_line":{"description":"起始行（从 1 开始）","type":"integer"}},)"
      R"("required":["path"],"type":"object"},"name":"read_file"})");
  EXPECT_EQ(tools[2]["description"], "在工作区文件中按正则表达式搜索，返回 文件:行号: 内容。");
  EXPECT_EQ(tools[2]["input_schema"]["required"], nlohmann::json::array({"pattern"}));
  EXPECT_EQ(tools[3]["input_schema"]["required"], nlohmann::json::array({"path", "content"}));
  EXPECT_EQ(tools[4]["input_schema"]["properties"]["path"], nlohmann::json({{"type", "string"}}));
  EXPECT_EQ(tools[4]["input_schema"]["required"],
            nlohmann::json::array({"path", "old_text", "new_text"}));
  EXPECT_EQ(
      tools[5].dump(),
      R"({"description":"在工作区根目录执行 Shell 命令（Linux sh），用于运行测试、构建、查看 git 状态等。)"
      R"(命令有 5 分钟超时，不支持交互式输入。","input_schema":{"properties":{"command":)"
      R"({"description":"要执行的命令","type":"string"},"unconfined":{"description":)"
      R"("为 true 时请求用户审批，批准后在受限环境之外以用户的全部权限执行（未经审批的命令在)"
      R"(受限环境中执行）。仅在命令因受限环境而失败时使用，默认 false","type":"boolean"}},)"
      R"("required":["command"],"type":"object"},"name":"run_shell"})");
  EXPECT_EQ(
      tools[6].dump(),
      R"({"description":"发送 HTTP 请求并返回状态码和响应内容，可用于调用用户授权的 API。",)"
      R"("input_schema":{"properties":{"body":{"description":"请求体（通常为 JSON 字符串）","type":"string"},)"
      R"("headers":{"additionalProperties":{"type":"string"},"type":"object"},)"
      R"("method":{"enum":["GET","HEAD","POST","PUT","PATCH","DELETE"],"type":"string"},)"
      R"("url":{"description":"完整的 http(s) 地址","type":"string"}},)"
      R"("required":["method","url"],"type":"object"},"name":"http_request"})");
}

}  // namespace
}  // namespace korvale
