/*
 * Tests the provider commands through the CommandTest fixture, which calls a command by name and
 * returns either its reply (ok) or its error text (error). Covered are save_provider's checks,
 * trimming and maxTokens clamping; token storage in the fixture's credential store; listing;
 * deletion; and test_provider against a scripted local HTTP server. provider_input supplies a
 * complete, valid input that each test overrides key by key, and save wraps it into a
 * save_provider call. Failures of the credential store are switched on with set_failure and
 * switched off again before anything is read back.
 */
#include "commands/provider_commands.h"

#include <gtest/gtest.h>

#include <regex>

#include "command_fixture.h"
#include "db/provider_store.h"
#include "db/role_store.h"
#include "secrets/provider_token.h"
#include "support/scripted_server.h"

namespace korvale {
namespace {

using nlohmann::json;
using testing::CommandTest;
using testing::ScriptedServer;

// Starts from a valid input and overwrites top-level keys from changes. A change whose value is
// null keeps the key with a null value rather than removing it, which the token tests rely on.
json provider_input(json changes = json::object()) {
  json input{{"name", "Anthropic"},
             {"baseUrl", "https://api.example.com"},
             {"authType", "x-api-key"},
             {"defaultModel", "claude-test"},
             {"maxTokens", 8192}};
  for (auto it = changes.begin(); it != changes.end(); ++it) input[it.key()] = it.value();
  return input;
}

class ProviderCommands : public CommandTest {
 protected:
  // The reply is kept as ordered_json so that comparing dumps also checks the order of the keys.
  nlohmann::ordered_json save(json changes = json::object()) {
    return ok("save_provider", json{{"input", provider_input(std::move(changes))}});
  }
  // The store read itself must succeed; the inner optional is empty when no token is stored. If
  // the read fails, the failure is recorded and nullopt is returned.
  std::optional<std::string> stored_token(const std::string& id) {
    auto token = read_provider_token(*credentials_, id);
    EXPECT_TRUE(token.has_value());
    return token ? *token : std::nullopt;
  }
};

// The name becomes the suffix of the generated test name, so it must be a valid identifier.
struct Refusal {
  const char* name;
  json changes;
  std::string message;
};

class SaveProviderRefusals : public ProviderCommands,
                             public ::testing::WithParamInterface<Refusal> {};

// Every refused input also carries a token. This shows that the checks fail before any credential
// is written, and that no provider row is created either.
TEST_P(SaveProviderRefusals, RefusesAndStoresNothing) {
  json changes = GetParam().changes;
  changes["token"] = "sk-refused-token";
  EXPECT_EQ(error("save_provider", json{{"input", provider_input(changes)}}), GetParam().message);
  auto providers = load_providers(ctx_.db);
  ASSERT_TRUE(providers.has_value());
  EXPECT_TRUE(providers->empty());
  EXPECT_TRUE(credentials_->entries().empty());
}

// The name is trimmed including U+3000. Only http and https schemes pass, and a base URL of only
// slashes and spaces is empty once trimmed. Auth type and effort must match exactly, with no
// capitals or spaces. Both URL checks name their field in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveProviderRefusals,
    ::testing::Values(
        Refusal{"BlankName", json{{"name", " \t\u3000"}}, "请填写服务名称"},
        Refusal{"BaseUrlWithoutScheme", json{{"baseUrl", "api.example.com"}},
                "Base URL 必须是有效的 http(s) 地址"},
        Refusal{"FtpBaseUrl", json{{"baseUrl", "ftp://api.example.com"}},
                "Base URL 必须是有效的 http(s) 地址"},
        Refusal{"OnlySlashes", json{{"baseUrl", " /// "}}, "Base URL 必须是有效的 http(s) 地址"},
        Refusal{"BadCatalogue", json{{"modelCatalogUrl", "file:///models"}},
                "模型列表地址 必须是有效的 http(s) 地址"},
        Refusal{"CapitalBearer", json{{"authType", "Bearer"}}, "不支持的认证方式"},
        Refusal{"SpacedBearer", json{{"authType", " bearer"}}, "不支持的认证方式"},
        Refusal{"CapitalEffort", json{{"defaultEffort", "High"}}, "无效的推理强度：High"},
        Refusal{"UnknownId", json{{"id", "prov_missing"}}, "API 服务不存在"},
        // Checks run in order: the name comes before the address.
        Refusal{"FirstFailingCheckWins", json{{"name", ""}, {"authType", "basic"}},
                "请填写服务名称"}),
    [](const auto& info) { return info.param.name; });

// Fields are trimmed, trailing slashes are cut from the base URL, and a blank catalogue URL is
// stored as "". The id is "prov_" plus 32 lowercase hex digits. A new service has an empty model
// list, a null fetch time, no token, and equal created and updated times. The stored row must
// serialise to the reply byte for byte.
TEST_F(ProviderCommands, NewServiceIsNormalisedAndStored) {
  auto saved = save(json{{"name", "  My API "},
                         {"baseUrl", "  https://api.example.com/v1/// "},
                         {"defaultModel", " claude "},
                         {"modelCatalogUrl", "   "},
                         {"defaultEffort", "high"}});
  const std::string id = saved["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("prov_[0-9a-f]{32}"))) << id;
  EXPECT_EQ(saved["name"], "My API");
  EXPECT_EQ(saved["protocol"], "anthropic-messages");
  EXPECT_EQ(saved["baseUrl"], "https://api.example.com/v1");
  EXPECT_EQ(saved["defaultModel"], "claude");
  EXPECT_EQ(saved["modelCatalogUrl"], "");
  EXPECT_EQ(saved["defaultEffort"], "high");
  EXPECT_EQ(saved["models"], nlohmann::ordered_json::array());
  EXPECT_TRUE(saved["modelsFetchedAt"].is_null());
  EXPECT_EQ(saved["authConfigured"], false);
  EXPECT_EQ(saved["createdAt"], saved["updatedAt"]);

  auto stored = get_provider(ctx_.db, id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(provider_to_json(*stored).dump(), saved.dump());
}

// The scheme is matched regardless of case and the URL is kept in its written case. Trailing
// slashes are cut only from the base URL; the catalogue URL loses only its surrounding spaces.
TEST_F(ProviderCommands, SchemeInCapitalsIsAcceptedAndKeptAsWritten) {
  auto saved = save(json{{"baseUrl", "HTTPS://Api.Example.com/"},
                         {"modelCatalogUrl", " https://models.example.com/list/ "}});
  EXPECT_EQ(saved["baseUrl"], "HTTPS://Api.Example.com");
  EXPECT_EQ(saved["modelCatalogUrl"], "https://models.example.com/list/");
}

// The maxTokens value sent and the value the reply must then hold.
struct Clamp {
  std::int64_t given;
  std::int64_t stored;
};

class MaxTokensClamp : public ProviderCommands, public ::testing::WithParamInterface<Clamp> {};

// Everything below 256, including 0, negatives and INT64_MIN, becomes 256. Everything above
// 128000, including INT64_MAX, becomes 128000. Values in between, such as 4096, are kept as sent.
TEST_P(MaxTokensClamp, IsClampedTo256Through128000) {
  auto saved = save(json{{"maxTokens", GetParam().given}});
  EXPECT_EQ(saved["maxTokens"], GetParam().stored);
}

// The two extreme values show that clamping does not overflow at either end of std::int64_t.
INSTANTIATE_TEST_SUITE_P(Values, MaxTokensClamp,
                         ::testing::Values(Clamp{0, 256}, Clamp{100, 256}, Clamp{-5, 256},
                                           Clamp{256, 256}, Clamp{4096, 4096},
                                           Clamp{200000, 128000}, Clamp{INT64_MIN, 256},
                                           Clamp{INT64_MAX, 128000}));

// Giving models sets modelsFetchedAt. An update that leaves models out keeps the list, the fetch
// time and createdAt. updatedAt must grow even for two saves made quickly one after the other,
// compared as strings. Sending an empty array replaces the list and sets the fetch time to that
// save's updatedAt.
TEST_F(ProviderCommands, UpdateKeepsCreationTimeAndModelsWhenAbsent) {
  auto first = save(json{{"models", json::array({json{{"id", "m1"}, {"displayName", "M1"}}})}});
  const std::string id = first["id"];
  ASSERT_TRUE(first["modelsFetchedAt"].is_string());

  auto second = save(json{{"id", id}, {"name", "Renamed"}});
  EXPECT_EQ(second["id"], id);
  EXPECT_EQ(second["name"], "Renamed");
  EXPECT_EQ(second["createdAt"], first["createdAt"]);
  EXPECT_GT(second["updatedAt"].get<std::string>(), first["updatedAt"].get<std::string>());
  EXPECT_EQ(second["models"], first["models"]);
  EXPECT_EQ(second["modelsFetchedAt"], first["modelsFetchedAt"]);

  auto third = save(json{{"id", id}, {"models", json::array()}});
  EXPECT_EQ(third["models"], nlohmann::ordered_json::array());
  EXPECT_EQ(third["modelsFetchedAt"], third["updatedAt"]);
}

// The token is trimmed before it is stored. Leaving it out or sending null keeps the stored token,
// and sending only whitespace deletes it.
TEST_F(ProviderCommands, TokenIsKeptReplacedTrimmedOrDeleted) {
  auto saved = save(json{{"token", "  sk-first-token  "}});
  const std::string id = saved["id"];
  EXPECT_EQ(saved["authConfigured"], true);
  EXPECT_EQ(stored_token(id), "sk-first-token");

  auto kept = save(json{{"id", id}});
  EXPECT_EQ(kept["authConfigured"], true);
  EXPECT_EQ(stored_token(id), "sk-first-token");

  auto kept_by_null = save(json{{"id", id}, {"token", nullptr}});
  EXPECT_EQ(kept_by_null["authConfigured"], true);

  auto removed = save(json{{"id", id}, {"token", " \t "}});
  EXPECT_EQ(removed["authConfigured"], false);
  EXPECT_EQ(stored_token(id), std::nullopt);
}

// For a new service, a failing credential store leaves no row, so a retry does not add a second
// service. A blank token goes through deletion, which fails with its own prefix. Once the failure
// is cleared, one save stores exactly one service.
TEST_F(ProviderCommands, NewServiceWhoseTokenCannotBeStoredIsNotKept) {
  credentials_->set_failure("no keyring");
  const json input{{"input", provider_input(json{{"token", "sk-x"}})}};
  EXPECT_EQ(error("save_provider", input),
            "保存凭据失败: Platform secure storage failure: no keyring");
  // Saving again, as the still-open editor does, adds no second service.
  EXPECT_EQ(error("save_provider", input),
            "保存凭据失败: Platform secure storage failure: no keyring");
  // A blank token fails in its deletion the same way.
  EXPECT_EQ(error("save_provider", json{{"input", provider_input(json{{"token", "  "}})}}),
            "删除凭据失败: Platform secure storage failure: no keyring");
  credentials_->set_failure(std::nullopt);
  auto providers = load_providers(ctx_.db);
  ASSERT_TRUE(providers.has_value());
  EXPECT_TRUE(providers->empty());

  auto saved = save(json{{"token", "sk-x"}});
  EXPECT_EQ(saved["authConfigured"], true);
  providers = load_providers(ctx_.db);
  ASSERT_TRUE(providers.has_value());
  EXPECT_EQ(providers->size(), 1u);
}

// For an existing service, the renamed row is written and kept even though storing the new token
// fails, and the old token stays in place.
TEST_F(ProviderCommands, ExistingServiceKeepsItsWrittenRowWhenItsTokenCannotBeStored) {
  auto saved = save(json{{"token", "sk-old-token"}});
  const std::string id = saved["id"];
  credentials_->set_failure("no keyring");
  EXPECT_EQ(
      error("save_provider",
            json{{"input", provider_input(
                               json{{"id", id}, {"name", "Renamed"}, {"token", "sk-new-token"}})}}),
      "保存凭据失败: Platform secure storage failure: no keyring");
  credentials_->set_failure(std::nullopt);
  auto stored = get_provider(ctx_.db, id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "Renamed");
  EXPECT_EQ(stored_token(id), "sk-old-token");
  auto providers = load_providers(ctx_.db);
  ASSERT_TRUE(providers.has_value());
  EXPECT_EQ(providers->size(), 1u);
}

// Services are listed oldest first, and authConfigured reflects each service's own stored token.
TEST_F(ProviderCommands, ListSetsAuthConfiguredPerServiceOldestFirst) {
  auto with_token = save(json{{"name", "a"}, {"token", "sk-token-aaaa"}});
  auto without_token = save(json{{"name", "b"}});
  auto list = ok("list_providers");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], with_token["id"]);
  EXPECT_EQ(list[0]["authConfigured"], true);
  EXPECT_EQ(list[1]["id"], without_token["id"]);
  EXPECT_EQ(list[1]["authConfigured"], false);

  // An unreadable credential store reads as "no token", never as a failure.
  credentials_->set_failure("locked");
  auto unreadable = ok("list_providers");
  EXPECT_EQ(unreadable[0]["authConfigured"], false);
}

// Only the task registered as running blocks deletion; the paused task does not. Until the run is
// removed, the row and the token both stay.
TEST_F(ProviderCommands, DeleteIsRefusedWhileATaskOfTheServiceRuns) {
  auto saved = save(json{{"token", "sk-delete-me"}});
  const std::string id = saved["id"];
  Task running = add_task("proj_x", "role_x", id, "running");
  add_task("proj_x", "role_x", id, "paused");
  ASSERT_TRUE(ctx_.registry->insert_run(running.id).has_value());

  EXPECT_EQ(error("delete_provider", json{{"id", id}}), "有正在运行的任务使用此服务，请先暂停");
  EXPECT_TRUE(get_provider(ctx_.db, id).has_value());
  EXPECT_EQ(stored_token(id), "sk-delete-me");

  ctx_.registry->remove_run(running.id);
  auto reply = ok("delete_provider", json{{"id", id}});
  EXPECT_TRUE(reply.is_null());
  EXPECT_FALSE(get_provider(ctx_.db, id).has_value());
  EXPECT_EQ(stored_token(id), std::nullopt);
  // Tasks keep the id of the deleted service.
  auto task = get_task(ctx_.db, running.id);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->provider_id, id);
}

// The role itself is kept after the service is deleted, but it is left with no provider_id.
TEST_F(ProviderCommands, DeletedServiceIsUnboundFromItsRoles) {
  auto saved = save();
  const std::string id = saved["id"];
  Role role{.id = new_id("role"),
            .name = "r",
            .description = "",
            .provider_id = id,
            .prompt = "p",
            .permissions = {.write_files = false, .shell = "disabled", .api_domains = {}}};
  ASSERT_TRUE(save_role_versioned(ctx_.db, role, std::nullopt).has_value());
  ok("delete_provider", json{{"id", id}});
  auto stored = get_role(ctx_.db, role.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->provider_id.has_value());
}

// Deleting an unknown id is no error and replies null.
TEST_F(ProviderCommands, DeletingAnUnknownIdRepliesNull) {
  EXPECT_TRUE(ok("delete_provider", json{{"id", "prov_nothing"}}).is_null());
}

// A fake model API at /v1/messages.
class TestProvider : public ProviderCommands {
 protected:
  // The base URL is the scripted server, so the test request reaches its /v1/messages route. A
  // token is stored only when one is given. Returns the new service's id.
  std::string add_service(const std::string& auth_type, const std::string& default_model,
                          std::optional<std::string> token) {
    json changes{{"baseUrl", server_.url()},
                 {"authType", auth_type},
                 {"defaultModel", default_model},
                 {"defaultEffort", "high"}};
    if (token) changes["token"] = *token;
    return save(changes)["id"];
  }
  // Every POST to /v1/messages then gets this status and body, sent as JSON. The handler keeps its
  // own copies of both values.
  void answer(int status, std::string body) {
    server_.route("POST", "/v1/messages",
                  [status, body](const httplib::Request&, httplib::Response& response) {
                    response.status = status;
                    response.set_content(body, "application/json");
                  });
  }

  // Records every request it receives, so tests can check how many were sent and what they
  // contained.
  ScriptedServer server_;
};

// Exactly one request is sent, with max_tokens 16, a single user message "ping" and the default
// model, and its JSON keys appear in alphabetical order. With x-api-key auth the token goes in
// that header and no Authorization header is sent. The success message names the model from the
// response.
TEST_F(TestProvider, SendsOneMinimalRequestAndNamesTheAnsweringModel) {
  answer(200, R"({"model":"claude-answered","content":[]})");
  const std::string id = add_service("x-api-key", "claude-default", "sk-test-token-1");
  auto reply = ok("test_provider", json{{"id", id}});
  EXPECT_EQ(reply, "连接成功，模型 claude-answered 已响应");

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0].body,
      R"({"max_tokens":16,"messages":[{"content":"ping","role":"user"}],"model":"claude-default"})");
  EXPECT_EQ(requests[0].get_header_value("x-api-key"), "sk-test-token-1");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[0].get_header_value("anthropic-version"), "2023-06-01");
}

// When the response's "model" is not a string, the default model is named instead. With bearer
// auth the token is sent as "Bearer <token>".
TEST_F(TestProvider, WithoutAStringModelTheDefaultModelIsNamed) {
  answer(200, R"({"model":42})");
  const std::string id = add_service("bearer", "claude-default", "sk-test-token-2");
  EXPECT_EQ(ok("test_provider", json{{"id", id}}), "连接成功，模型 claude-default 已响应");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].get_header_value("Authorization"), "Bearer sk-test-token-2");
}

// An unknown id, a missing token and a default model made only of spaces are each refused before
// any HTTP request is sent.
TEST_F(TestProvider, RefusalsBeforeAnyRequest) {
  answer(200, "{}");
  EXPECT_EQ(error("test_provider", json{{"id", "prov_none"}}), "API 服务不存在");
  const std::string no_token = add_service("bearer", "m", std::nullopt);
  EXPECT_EQ(error("test_provider", json{{"id", no_token}}), "尚未配置认证凭据");
  const std::string no_model = add_service("bearer", "  ", "sk-test-token-3");
  EXPECT_EQ(error("test_provider", json{{"id", no_model}}), "请先设置默认模型");
  EXPECT_TRUE(server_.requests().empty());
}

// For a non-2xx status the message gives the HTTP status and the service's error.message with the
// token removed. The exact masking text is not checked.
TEST_F(TestProvider, ServiceErrorIsReportedWithTheTokenMasked) {
  answer(401, R"({"error":{"message":"invalid key sk-secret-token-9"}})");
  const std::string id = add_service("x-api-key", "m", "sk-secret-token-9");
  std::string message = error("test_provider", json{{"id", id}});
  EXPECT_TRUE(message.starts_with("API 请求失败（HTTP 401）：invalid key ")) << message;
  EXPECT_EQ(message.find("sk-secret-token-9"), std::string::npos) << message;
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace korvale
