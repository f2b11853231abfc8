// The executor hands the file tools the project a workspace was prepared
// from, so they tell preparation's dependency links from any other.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/tool_executor.h"
#include "agent_fixture.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ExecutorFilesTest : public testing::AgentFixture {
 protected:
  // The project (the fixture's folder) keeps its node_modules deeper down and
  // links it in at the top, as a direct-mode workspace may.
  void SetUp() override {
    AgentFixture::SetUp();
    fs::create_directories(dir_ / "sub" / "node_modules");
    std::ofstream(dir_ / "sub" / "node_modules" / "a.js") << "a\n";
    fs::create_directory_symlink(dir_ / "sub" / "node_modules", dir_ / "node_modules");
  }

  RolePermissions read_only() const {
    RolePermissions permissions;
    permissions.write_files = false;
    permissions.shell = "disabled";
    return permissions;
  }
};

TEST_F(ExecutorFilesTest, DirectModeWorkspaceIsNotReadThroughItsTopLevelLink) {
  const auto outcome = execute_tool(ctx(), task_.id, dir_, dir_, "read_file", read_only(),
                                    json{{"path", "node_modules/a.js"}}, {});
  EXPECT_EQ(outcome, ToolOutcome::err("路径超出工作区范围：node_modules/a.js"));
}

TEST_F(ExecutorFilesTest, IsolatedWorkspaceIsReadThroughPreparationsLink) {
  const fs::path project = dir_ / "sub";
  const fs::path workspace = dir_ / "task" / "workspace";
  fs::create_directories(workspace);
  fs::create_directory_symlink(project / "node_modules", workspace / "node_modules");
  const auto outcome = execute_tool(ctx(), task_.id, workspace, project, "read_file", read_only(),
                                    json{{"path", "node_modules/a.js"}}, {});
  EXPECT_EQ(outcome, ToolOutcome::ok("    1\ta"));
}

}  // namespace
}  // namespace korvale
