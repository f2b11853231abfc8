/*
 * Checks the record JSON writers and column readers. The *_to_json writers must return
 * ordered_json with keys in declared order, while *_to_value gives the same content with keys in
 * byte order. The *_to_text writers return compact column text or an error. The *_from_text and
 * *_from_value readers parse role permissions and model lists, and reject missing, duplicate or
 * mistyped fields with the messages checked below. A final test fixes the exact set of terminal
 * task statuses.
 */
#include "db/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvale {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Collects keys in the object's own iteration order, which is insertion order for ordered_json and
// sorted order for nlohmann::json. It serves both types because each iterator exposes key().
template <class J>
std::vector<std::string> keys(const J& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// A task that has not reached its workspace: workspace_path and completed_at are empty, and the
// writers must turn them into JSON null.
Task sample_task() {
  return Task{.id = "task_1",
              .title = "t",
              .description = "d",
              .project_id = "proj_1",
              .role_id = "role_debugger",
              .role_version = 2,
              .provider_id = "prov_1",
              .model = "m",
              .effort = "high",
              .status = "preparing",
              .workspace_mode = "isolated",
              .workspace_path = std::nullopt,
              .created_at = "c",
              .updated_at = "u",
              .completed_at = std::nullopt};
}

TEST(RecordJson, ProviderKeepsDeclaredKeyOrder) {
  // Fields not set here keep their defaults, yet every key is still written, including
  // modelsFetchedAt as null and authConfigured as false.
  Provider provider{.id = "prov_1", .max_tokens = 8192, .models = {{"m1", std::nullopt}}};
  auto json = provider_to_json(provider);
  EXPECT_THAT(keys(json),
              ElementsAre("id", "name", "protocol", "baseUrl", "authType", "defaultModel",
                          "maxTokens", "modelCatalogUrl", "models", "modelsFetchedAt",
                          "defaultEffort", "authConfigured", "createdAt", "updatedAt"));
  EXPECT_EQ(json["models"].dump(), R"([{"id":"m1","displayName":null}])");
  EXPECT_TRUE(json["modelsFetchedAt"].is_null());
  EXPECT_EQ(json["maxTokens"], 8192);
  EXPECT_EQ(json["authConfigured"], false);
}

TEST(RecordJson, RoleWritesNestedPermissionsAndNullProvider) {
  Role role{
      .id = "role_1",
      .name = "n",
      .prompt = "p",
      .version = 3,
      .permissions = {.write_files = false, .shell = "approval-all", .api_domains = {"a.com"}}};
  auto json = role_to_json(role);
  EXPECT_THAT(keys(json), ElementsAre("id", "name", "description", "providerId", "prompt",
                                      "version", "permissions", "createdAt", "updatedAt"));
  // A role with no provider writes providerId as null instead of dropping the key.
  EXPECT_TRUE(json["providerId"].is_null());
  EXPECT_EQ(json["permissions"].dump(),
            R"({"writeFiles":false,"shell":"approval-all","apiDomains":["a.com"]})");
}

TEST(RecordJson, OtherRecordsKeepDeclaredKeyOrder) {
  // Default-constructed records are enough here because only key names and their order are
  // checked, not values.
  EXPECT_THAT(keys(role_version_to_json(RoleVersion{})),
              ElementsAre("roleId", "version", "prompt", "note", "createdAt"));
  EXPECT_THAT(keys(project_to_json(Project{})),
              ElementsAre("id", "name", "path", "stack", "git", "available", "createdAt"));
  EXPECT_THAT(keys(task_to_json(sample_task())),
              ElementsAre("id", "title", "description", "projectId", "roleId", "roleVersion",
                          "providerId", "model", "effort", "status", "workspaceMode",
                          "workspacePath", "createdAt", "updatedAt", "completedAt"));
  EXPECT_THAT(keys(run_event_to_json(RunEvent{})),
              ElementsAre("id", "taskId", "kind", "message", "detail", "createdAt"));
  EXPECT_THAT(keys(approval_to_json(Approval{})),
              ElementsAre("id", "taskId", "title", "operation", "risk", "impact", "status",
                          "createdAt", "resolvedAt"));
  EXPECT_THAT(keys(model_info_to_json(ModelInfo{})), ElementsAre("id", "displayName"));
  EXPECT_THAT(keys(role_permissions_to_json(RolePermissions{})),
              ElementsAre("writeFiles", "shell", "apiDomains"));
}

TEST(RecordJson, TaskBeforeItsWorkspaceWritesNulls) {
  auto json = task_to_json(sample_task());
  EXPECT_TRUE(json["workspacePath"].is_null());
  EXPECT_TRUE(json["completedAt"].is_null());
  EXPECT_EQ(json["roleVersion"], 2);
}

TEST(RecordJson, EventValuesHoldTheSameKeysInByteOrder) {
  Task task = sample_task();
  // Re-parsing the ordered dump into nlohmann::json sorts its keys by byte value. Equal dumps
  // therefore mean the value form holds the same keys and values as the ordered form, only
  // reordered.
  auto value = task_to_value(task);
  auto ordered = task_to_json(task);
  EXPECT_EQ(value.dump(), nlohmann::json::parse(ordered.dump()).dump());
  EXPECT_THAT(keys(value),
              ElementsAre("completedAt", "createdAt", "description", "effort", "id", "model",
                          "projectId", "providerId", "roleId", "roleVersion", "status", "title",
                          "updatedAt", "workspaceMode", "workspacePath"));
  EXPECT_THAT(keys(run_event_to_value(RunEvent{})),
              ElementsAre("createdAt", "detail", "id", "kind", "message", "taskId"));
  EXPECT_THAT(keys(approval_to_value(Approval{.resolved_at = "r"})),
              ElementsAre("createdAt", "id", "impact", "operation", "resolvedAt", "risk", "status",
                          "taskId", "title"));
}

TEST(ColumnText, PermissionsAreCompactInDeclaredOrder) {
  // Column text is compact JSON with no spaces and keys in declared order, and an empty domain
  // list is written as [].
  auto text = role_permissions_to_text(
      RolePermissions{.write_files = false, .shell = "approval-all", .api_domains = {}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"writeFiles":false,"shell":"approval-all","apiDomains":[]})");
}

TEST(ColumnText, ModelListIsCompactWithNullDisplayName) {
  EXPECT_EQ(model_infos_to_text({}).value(), "[]");
  EXPECT_EQ(model_infos_to_text({{"m1", "Model 1"}, {"m2", std::nullopt}}).value(),
            R"([{"id":"m1","displayName":"Model 1"},{"id":"m2","displayName":null}])");
}

TEST(ColumnText, InvalidUtf8FailsInsteadOfThrowing) {
  // A lone 0xff byte is not valid UTF-8, so writing the shell string must return an error value
  // whose message mentions UTF-8, not throw.
  auto text = role_permissions_to_text(
      RolePermissions{.write_files = true, .shell = "\xff", .api_domains = {}});
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().message(), HasSubstr("UTF-8"));
}

TEST(PermissionsReader, ReadsAllThreeFields) {
  auto permissions = role_permissions_from_text(
      R"({"writeFiles":true,"shell":"auto-low-risk","apiDomains":["a.com","b.org"]})");
  ASSERT_TRUE(permissions.has_value()) << permissions.error().message();
  EXPECT_EQ(*permissions, (RolePermissions{true, "auto-low-risk", {"a.com", "b.org"}}));
}

TEST(PermissionsReader, MissingApiDomainsReadsAsEmptyAndExtraKeysAreIgnored) {
  // Whitespace around the object is accepted, a missing apiDomains reads as an empty list, and the
  // unknown key x is skipped.
  auto permissions =
      role_permissions_from_text(" {\"writeFiles\":true,\"shell\":\"disabled\",\"x\":1}\n\t\r ");
  ASSERT_TRUE(permissions.has_value()) << permissions.error().message();
  EXPECT_EQ(*permissions, (RolePermissions{true, "disabled", {}}));
}

TEST(PermissionsReader, AcceptsTheThreeValuesAsAnArray) {
  // The three fields may also come as an array in declared order: writeFiles, shell, apiDomains.
  auto permissions = role_permissions_from_text(R"([false,"approval-all",["x.io"]])");
  ASSERT_TRUE(permissions.has_value()) << permissions.error().message();
  EXPECT_EQ(*permissions, (RolePermissions{false, "approval-all", {"x.io"}}));
}

struct ReaderErrorCase {
  std::string text;
  std::string message;
};

class PermissionsReaderError : public ::testing::TestWithParam<ReaderErrorCase> {};

TEST_P(PermissionsReaderError, FailsWithTheReadersMessage) {
  auto permissions = role_permissions_from_text(GetParam().text);
  ASSERT_FALSE(permissions.has_value());
  EXPECT_THAT(permissions.error().message(), HasSubstr(GetParam().message));
}

// Text errors are matched by substring because text readers may add a position to the message.
// Duplicate keys fail instead of one value winning, and text after the first value fails. Type
// errors name what was found: 1 fails the boolean check, and 8192.0 is reported as floating point
// rather than integer. A bare string, empty text, a cut-off object and bytes before the opening
// brace all fail too.
INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionsReaderError,
    ::testing::Values(
        ReaderErrorCase{R"({"shell":"disabled","apiDomains":[]})", "missing field `writeFiles`"},
        ReaderErrorCase{R"({"writeFiles":true})", "missing field `shell`"},
        ReaderErrorCase{R"({"writeFiles":true,"writeFiles":false,"shell":"x"})",
                        "duplicate field `writeFiles`"},
        ReaderErrorCase{R"({"writeFiles":true,"shell":"x","shell":"y"})",
                        "duplicate field `shell`"},
        ReaderErrorCase{R"({"writeFiles":true,"shell":"x"} x)", "trailing characters"},
        ReaderErrorCase{R"({"writeFiles":true,"shell":"x"}{})", "trailing characters"},
        ReaderErrorCase{R"({"writeFiles":1,"shell":"x"})", "expected a boolean"},
        ReaderErrorCase{R"({"writeFiles":8192.0,"shell":"x"})",
                        "invalid type: floating point `8192.0`, expected a boolean"},
        ReaderErrorCase{R"({"writeFiles":true,"shell":null})", "expected a string"},
        ReaderErrorCase{R"({"writeFiles":true,"shell":"x","apiDomains":null})",
                        "expected a sequence"},
        ReaderErrorCase{R"({"writeFiles":true,"shell":"x","apiDomains":[1]})", "expected a string"},
        ReaderErrorCase{R"("text")", "expected struct RolePermissions"},
        ReaderErrorCase{"", "parse error"},
        ReaderErrorCase{R"({"writeFiles":true,)", "parse error"},
        ReaderErrorCase{"\xEF\xBB\xBF{\"writeFiles\":true,\"shell\":\"x\"}", "parse error"}));

TEST(PermissionsReader, FromValueReadsTheSameAndNamesTheStruct) {
  // Value readers are matched exactly. With no source text there is no position, so the message is
  // just the field error, and a non-object value names both what it got and RolePermissions.
  auto ok = role_permissions_from_value(
      nlohmann::json::parse(R"({"writeFiles":false,"shell":"disabled"})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (RolePermissions{false, "disabled", {}}));
  auto missing = role_permissions_from_value(nlohmann::json::parse(R"({"shell":"disabled"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing field `writeFiles`");
  auto wrong = role_permissions_from_value(nlohmann::ordered_json(5));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "invalid type: integer `5`, expected struct RolePermissions");
}

TEST(ModelReader, ReadsIdAndOptionalDisplayName) {
  // displayName may be absent, null or a string, and the first two both read as nullopt. The extra
  // key x with an array value is skipped.
  auto models = model_infos_from_text(
      R"([{"id":"m1"},{"id":"m2","displayName":null},{"id":"m3","displayName":"M 3","x":[]}])");
  ASSERT_TRUE(models.has_value()) << models.error().message();
  EXPECT_EQ(*models,
            (std::vector<ModelInfo>{{"m1", std::nullopt}, {"m2", std::nullopt}, {"m3", "M 3"}}));
  EXPECT_TRUE(model_infos_from_text("[]").value().empty());
}

class ModelReaderError : public ::testing::TestWithParam<ReaderErrorCase> {};

TEST_P(ModelReaderError, FailsWithTheReadersMessage) {
  auto models = model_infos_from_text(GetParam().text);
  ASSERT_FALSE(models.has_value());
  EXPECT_THAT(models.error().message(), HasSubstr(GetParam().message));
}

// A top-level object fails with expected a sequence even when it looks like one model, and a bare
// string element fails with expected struct ModelInfo.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelReaderError,
    ::testing::Values(ReaderErrorCase{R"([{"displayName":"x"}])", "missing field `id`"},
                      ReaderErrorCase{R"([{"id":"a","id":"b"}])", "duplicate field `id`"},
                      ReaderErrorCase{R"([{"id":"a","displayName":null,"displayName":"b"}])",
                                      "duplicate field `displayName`"},
                      ReaderErrorCase{R"([{"id":1}])", "expected a string"},
                      ReaderErrorCase{R"(["m1"])", "expected struct ModelInfo"},
                      ReaderErrorCase{R"({"id":"m1"})", "expected a sequence"},
                      ReaderErrorCase{"[] ,", "trailing characters"},
                      ReaderErrorCase{"not json", "parse error"},
                      ReaderErrorCase{"\xEF\xBB\xBF[]", "parse error"}));

TEST(ColumnReaders, NestingPastTheLimitIsAReadErrorWithItsPlace) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The 15-character prefix puts the first deep bracket at column 16, so column 142 is its 127th
  // bracket. Under the outer array and object, that bracket opens nesting level 129, and reading
  // stops there instead of descending through all 100000.
  auto models = model_infos_from_text("[{\"id\":\"m\",\"x\":" + deep + "}]");
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().message(), "recursion limit exceeded at line 1 column 142");
  // The permissions prefix is 39 characters long, so column 167 is the 128th bracket, which under
  // the one object again opens level 129.
  auto permissions =
      role_permissions_from_text("{\"writeFiles\":true,\"shell\":\"x\",\"extra\":" + deep + "}");
  ASSERT_FALSE(permissions.has_value());
  EXPECT_EQ(permissions.error().message(), "recursion limit exceeded at line 1 column 167");
  // An unknown key nested to the limit is still ignored.
  const std::string limit = std::string(126, '[') + std::string(126, ']');
  auto ok = model_infos_from_text("[{\"id\":\"m\",\"x\":" + limit + "}]");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<ModelInfo>{{"m", std::nullopt}}));
}

TEST(ModelReader, SingleModelFromTextAndValue) {
  EXPECT_EQ(model_info_from_text(R"({"id":"m","displayName":"M"})").value(), (ModelInfo{"m", "M"}));
  // The single reader is given a plain nlohmann::json and the list reader an ordered_json, so both
  // value kinds are accepted.
  auto missing = model_info_from_value(nlohmann::json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing field `id`");
  EXPECT_EQ(model_infos_from_value(nlohmann::ordered_json::parse(R"([{"id":"m"}])")).value(),
            (std::vector<ModelInfo>{{"m", std::nullopt}}));
}

TEST(TerminalStatus, OnlyTheFourFinalOrFinishedStatusesCompareExactly) {
  // Matching is exact: a capitalised word, a trailing space, the empty string and non-final states
  // such as running or paused are all not terminal.
  for (std::string_view status : {"completed", "failed", "applied", "discarded"}) {
    EXPECT_TRUE(is_terminal_task_status(status)) << status;
  }
  for (std::string_view status : {"Completed", "running", "paused", "", "failed "}) {
    EXPECT_FALSE(is_terminal_task_status(status)) << status;
  }
}

}  // namespace
}  // namespace korvale
