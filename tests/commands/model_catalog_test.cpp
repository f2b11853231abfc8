/*
 * Tests model-catalogue fetching in two layers. First, the helpers resolve_catalog_url and
 * parse_model_list are checked with table-driven cases. Then the fetch_models command runs against
 * a ScriptedServer that records each request. The FetchModels fixture routes handlers on that
 * server and builds input records pointing at it, optionally saving a provider with a stored token
 * first. The cases trace paging by the after_id cursor, the twenty-request cap, error text and
 * token masking, and which token is sent where. The fetched list is written back only for a known
 * provider after the whole fetch succeeds.
 */
#include "commands/model_catalog.h"

#include <gtest/gtest.h>

#include <atomic>

#include "command_fixture.h"
#include "db/provider_store.h"
#include "secrets/provider_token.h"
#include "support/scripted_server.h"

namespace korvale {
namespace {

using nlohmann::json;
using testing::CommandTest;
using testing::ScriptedServer;

// One row: a base URL, a catalogue URL that may be blank, and the address expected.
struct CatalogUrlCase {
  const char* base;
  const char* catalog;
  const char* expected;
};

class ResolveCatalogUrl : public ::testing::TestWithParam<CatalogUrlCase> {};

TEST_P(ResolveCatalogUrl, DerivesOrKeepsTheAddress) {
  EXPECT_EQ(resolve_catalog_url(GetParam().base, GetParam().catalog), GetParam().expected);
}

// A blank catalogue derives base plus /v1/models, trimming spaces and trailing slashes. An
// existing /v1 is not doubled ("…/v1/" gives "…/v1/models"), but the match is case-sensitive, so
// /V1 still gets /v1/models appended. A non-blank catalogue is only trimmed, keeping its query and
// trailing slash. A lone full-width space counts as blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveCatalogUrl,
    ::testing::Values(
        CatalogUrlCase{"https://api.example.com/v1/", "", "https://api.example.com/v1/models"},
        CatalogUrlCase{" https://api.example.com// ", "", "https://api.example.com/v1/models"},
        CatalogUrlCase{"https://api.example.com/V1", "", "https://api.example.com/V1/v1/models"},
        CatalogUrlCase{"https://a", " https://c.example/list/?x=1 ", "https://c.example/list/?x=1"},
        CatalogUrlCase{"https://a", " \u3000", "https://a/v1/models"}));

// The name labels the generated test; the expected list holds id then display name.
struct ParseCase {
  const char* name;
  const char* response;
  std::vector<ModelInfo> expected;
};

class ParseModelList : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseModelList, TakesTheEntriesItCanUse) {
  EXPECT_EQ(parse_model_list(json::parse(GetParam().response)), GetParam().expected);
}

// Ids are trimmed and a blank id skips the entry; a non-string id falls back to name, so
// {"name":"b","id":7} gives b. A display name is trimmed and kept only when it differs from the
// id. display_name wins even when null, hiding displayName. A data member that is not an array
// yields nothing instead of falling back to models.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseModelList,
    ::testing::Values(
        ParseCase{"StringEntryTrimmed", R"({"data":["  claude-a  "]})", {{"claude-a", {}}}},
        ParseCase{"IdAndDisplayName",
                  R"({"data":[{"id":" a ","display_name":" Claude A "}]})",
                  {{"a", "Claude A"}}},
        ParseCase{"NameOnly", R"({"data":[{"name":"b","id":7}]})", {{"b", {}}}},
        ParseCase{
            "DisplayNameEqualToId", R"({"data":[{"id":"c","display_name":"c"}]})", {{"c", {}}}},
        ParseCase{"NullSnakeCaseHidesCamelCase",
                  R"({"data":[{"id":"d","display_name":null,"displayName":"D"}]})",
                  {{"d", {}}}},
        ParseCase{
            "CamelCaseDisplayName", R"({"data":[{"id":"e","displayName":"E"}]})", {{"e", "E"}}},
        ParseCase{"SkippedEntries", R"({"data":[5,{"x":1},"  ",{"id":""},"f"]})", {{"f", {}}}},
        ParseCase{"ModelsMember", R"({"models":[{"id":"g"}]})", {{"g", {}}}},
        ParseCase{"DataThatIsNoArrayHidesModels", R"({"data":{},"models":["h"]})", {}},
        ParseCase{"TopLevelArray", R"(["i","j"])", {{"i", {}}, {"j", {}}}},
        ParseCase{"OtherShapes", R"("k")", {}}),
    [](const auto& info) { return info.param.name; });

// A catalogue at /v1/models that answers from a list of pages keyed by the
// cursor it is sent.
class FetchModels : public CommandTest {
 protected:
  // Routes GET on path; the default is the address derived from a base URL with no path.
  void serve(std::function<void(const httplib::Request&, httplib::Response&)> handler,
             const std::string& path = "/v1/models") {
    server_.route("GET", path, std::move(handler));
  }
  // Answers every request with the same status and body.
  void serve_json(int status, const std::string& body, const std::string& path = "/v1/models") {
    serve(
        [status, body](const httplib::Request&, httplib::Response& response) {
          response.status = status;
          response.set_content(body, "application/json");
        },
        path);
  }
  // The server's base URL with x-api-key auth; each key in changes overwrites or adds a field of
  // input.
  json input(json changes = json::object()) {
    json value{{"baseUrl", server_.url()}, {"authType", "x-api-key"}};
    for (auto it = changes.begin(); it != changes.end(); ++it) value[it.key()] = it.value();
    return json{{"input", value}};
  }
  // Saves a provider through save_provider, with a token only when one is given, and returns its
  // new id for later providerId lookups.
  std::string save_service(const std::optional<std::string>& token) {
    json provider{{"name", "svc"},
                  {"baseUrl", server_.url()},
                  {"authType", "bearer"},
                  {"defaultModel", "m"},
                  {"maxTokens", 1000}};
    if (token) provider["token"] = *token;
    return ok("save_provider", json{{"input", provider}})["id"];
  }

  ScriptedServer server_;
};

// The first page sets has_more and last_id m2; the second is requested with after_id=m2 and
// repeats m2, which is kept once, in first-seen order. Missing display names reply as null.
TEST_F(FetchModels, PagesAreJoinedInOrderWithoutDuplicates) {
  serve([](const httplib::Request& request, httplib::Response& response) {
    if (!request.has_param("after_id")) {
      response.set_content(
          R"({"data":[{"id":"m1","display_name":"M1"},{"id":"m2"}],"has_more":true,"last_id":"m2"})",
          "application/json");
    } else {
      response.set_content(R"({"data":[{"id":"m2"},{"id":"m3"}],"has_more":false})",
                           "application/json");
    }
  });
  // The typed token is trimmed before it goes into the x-api-key header.
  auto list = ok("fetch_models", input(json{{"token", "  sk-typed-token-1  "}}));
  EXPECT_EQ(
      list.dump(),
      R"([{"id":"m1","displayName":"M1"},{"id":"m2","displayName":null},{"id":"m3","displayName":null}])");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].has_param("after_id"));
  EXPECT_EQ(requests[1].get_param_value("after_id"), "m2");
  EXPECT_EQ(requests[0].get_header_value("x-api-key"), "sk-typed-token-1");
  EXPECT_EQ(requests[0].get_header_value("anthropic-version"), "2023-06-01");
  // A typed token is used for this fetch only.
  EXPECT_TRUE(credentials_->entries().empty());
}

// A catalogue URL's own query is kept, and the cursor is appended after it with &, form-encoded:
// the space becomes + and & becomes %26.
TEST_F(FetchModels, CatalogueQueryIsKeptAndTheCursorAddedAfterIt) {
  serve(
      [](const httplib::Request& request, httplib::Response& response) {
        if (!request.has_param("after_id")) {
          response.set_content(R"({"data":["a"],"has_more":true,"last_id":"a b&c"})",
                               "application/json");
        } else {
          response.set_content(R"({"data":["z"],"has_more":false})", "application/json");
        }
      },
      "/list");
  auto list = ok("fetch_models", input(json{{"modelCatalogUrl", server_.url("/list?limit=5")}}));
  EXPECT_EQ(list.size(), 2u);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/list?limit=5");
  EXPECT_EQ(requests[1].target, "/list?limit=5&after_id=a+b%26c");
  EXPECT_EQ(requests[1].get_param_value("limit"), "5");
}

// A first page that claims more, and how many requests paging should make before stopping.
struct StopCase {
  const char* name;
  const char* first_page;
  std::size_t requests;
};

class FetchModelsPagingStops : public FetchModels,
                               public ::testing::WithParamInterface<StopCase> {};

TEST_P(FetchModelsPagingStops, AfterTheFirstPage) {
  serve_json(200, GetParam().first_page);
  auto list = ok("fetch_models", input());
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(server_.requests().size(), GetParam().requests);
}

// has_more must be the boolean true and last_id a string, or paging stops after one page.
INSTANTIATE_TEST_SUITE_P(
    Cases, FetchModelsPagingStops,
    ::testing::Values(
        StopCase{"HasMoreAsText", R"({"data":["a"],"has_more":"true","last_id":"a"})", 1},
        StopCase{"NoLastId", R"({"data":["a"],"has_more":true})", 1},
        StopCase{"LastIdNotText", R"({"data":["a"],"has_more":true,"last_id":5})", 1},
        // The same page again: the cursor does not move on the second answer.
        StopCase{"CursorDoesNotAdvance", R"({"data":["a"],"has_more":true,"last_id":"a"})", 2}),
    [](const auto& info) { return info.param.name; });

// Every page claims more under a fresh last_id, so only the cap ends paging: twenty requests, one
// model each.
TEST_F(FetchModels, EndlessCatalogueCostsAtMostTwentyRequests) {
  std::atomic<int> page = 0;
  serve([&page](const httplib::Request&, httplib::Response& response) {
    int n = ++page;
    response.set_content(json{{"data", {"m" + std::to_string(n)}},
                              {"has_more", true},
                              {"last_id", "m" + std::to_string(n)}}
                             .dump(),
                         "application/json");
  });
  auto list = ok("fetch_models", input());
  EXPECT_EQ(list.size(), 20u);
  EXPECT_EQ(server_.requests().size(), 20u);
}

// No models on the first page is an error, and paging stops there despite has_more.
TEST_F(FetchModels, EmptyFirstPageIsAnError) {
  serve_json(200, R"({"data":[],"has_more":true,"last_id":"x"})");
  EXPECT_EQ(error("fetch_models", input()), "接口返回成功，但没有解析到任何模型");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(FetchModels, TopLevelArrayOfIdsIsAccepted) {
  serve_json(200, R"(["a","b"])");
  EXPECT_EQ(ok("fetch_models", input()).size(), 2u);
}

// A token of spaces trims to empty, so neither auth header is sent; the error quotes the status
// and the message taken from the JSON body.
TEST_F(FetchModels, NoTokenSendsNoCredentialAndTheErrorStatusIsReported) {
  serve_json(
      401, R"({"error":{"type":"authentication_error","message":"x-api-key header is required"}})");
  EXPECT_EQ(error("fetch_models", input(json{{"token", "   "}})),
            "拉取模型列表失败（HTTP 401）：x-api-key header is required");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].has_header("x-api-key"));
  EXPECT_FALSE(requests[0].has_header("Authorization"));
}

// A 403 with a long plain body: the message is cut with an omission mark, and the token is masked
// down to its tail.
TEST_F(FetchModels, ErrorTextIsCutAndTheTokenMasked) {
  const std::string token = "sk-very-secret-0042";
  std::string body = "bad token " + token + " " + std::string(1000, 'x');
  serve_json(403, body);
  std::string message = error("fetch_models", input(json{{"token", token}}));
  EXPECT_TRUE(message.starts_with("拉取模型列表失败（HTTP 403）：bad token ")) << message;
  EXPECT_EQ(message.find(token), std::string::npos);
  EXPECT_NE(message.find("0042"), std::string::npos);
  EXPECT_NE(message.find("…（已省略 "), std::string::npos);
}

// With providerId and no typed token, the stored token is read and sent as a Bearer header because
// authType is bearer; on success the list and a fetch time are written to that provider.
TEST_F(FetchModels, StoredTokenIsUsedAndTheListStored) {
  serve_json(200, R"({"data":[{"id":"m1"}]})");
  const std::string id = save_service("sk-stored-token-7");
  auto list = ok("fetch_models", input(json{{"providerId", id}, {"authType", "bearer"}}));
  EXPECT_EQ(list.size(), 1u);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].get_header_value("Authorization"), "Bearer sk-stored-token-7");
  auto provider = get_provider(ctx_.db, id);
  ASSERT_TRUE(provider.has_value());
  ASSERT_EQ(provider->models.size(), 1u);
  EXPECT_EQ(provider->models[0].id, "m1");
  EXPECT_TRUE(provider->models_fetched_at.has_value());
}

// An unknown providerId is no error; the list is still replied.
TEST_F(FetchModels, UnknownProviderIdStoresNothingButReplies) {
  serve_json(200, R"({"data":[{"id":"m1"}]})");
  EXPECT_EQ(ok("fetch_models", input(json{{"providerId", "prov_none"}})).size(), 1u);
}

// A 500 on the second page fails the whole fetch; the first page's models are not written, and the
// body is trimmed in the message.
TEST_F(FetchModels, FailingSecondPageDiscardsEverything) {
  serve([](const httplib::Request& request, httplib::Response& response) {
    if (!request.has_param("after_id")) {
      response.set_content(R"({"data":["a"],"has_more":true,"last_id":"a"})", "application/json");
    } else {
      response.status = 500;
      response.set_content("  server exploded  ", "text/plain");
    }
  });
  const std::string id = save_service("sk-stored-token-8");
  EXPECT_EQ(error("fetch_models", input(json{{"providerId", id}})),
            "拉取模型列表失败（HTTP 500）：server exploded");
  auto provider = get_provider(ctx_.db, id);
  ASSERT_TRUE(provider.has_value());
  EXPECT_TRUE(provider->models.empty());
  EXPECT_FALSE(provider->models_fetched_at.has_value());
}

TEST_F(FetchModels, BodyThatIsNotJson) {
  serve_json(200, "<html>");
  std::string message = error("fetch_models", input());
  EXPECT_TRUE(message.starts_with("模型列表不是有效的 JSON: ")) << message;
}

// A hundred thousand nested brackets exceed the parser's depth limit, which is reported as invalid
// JSON with the position where parsing stopped.
TEST_F(FetchModels, BodyNestedTooDeepIsNotJson) {
  serve_json(200, R"({"data":[{"id":"m","x":)" + std::string(100000, '[') +
                      std::string(100000, ']') + "}]}");
  EXPECT_EQ(error("fetch_models", input()),
            "模型列表不是有效的 JSON: recursion limit exceeded at line 1 column 149");
}

TEST_F(FetchModels, BodyThatBreaksOffCountsAsEmpty) {
  // Promises 1,000 bytes, writes a few and closes the connection.
  serve([](const httplib::Request& request, httplib::Response& response) {
    // With ?fail the broken body comes with a 502, and the message has an empty detail; at 200 the
    // truncated body fails to parse.
    response.status = request.has_param("fail") ? 502 : 200;
    response.set_content_provider(1000, "application/json",
                                  [](size_t, size_t, httplib::DataSink& sink) {
                                    // Writes ten bytes of the fragment, then returning false
                                    // breaks off the response.
                                    sink.write(R"({"data":["a")", 10);
                                    return false;
                                  });
  });
  EXPECT_EQ(
      error("fetch_models", input(json{{"modelCatalogUrl", server_.url("/v1/models?fail=1")}})),
      "拉取模型列表失败（HTTP 502）：");
  std::string message = error("fetch_models", input());
  EXPECT_TRUE(message.starts_with("模型列表不是有效的 JSON: ")) << message;
}

// The store fails after the provider is saved, so reading the stored token is reported and no
// request is sent.
TEST_F(FetchModels, UnreadableCredentialStoreIsReported) {
  const std::string id = save_service("sk-stored-token-9");
  credentials_->set_failure("locked");
  std::string message = error("fetch_models", input(json{{"providerId", id}}));
  EXPECT_TRUE(message.starts_with("读取凭据失败")) << message;
  EXPECT_TRUE(server_.requests().empty());
}

struct AddressCase {
  const char* catalog;
  const char* message;
};

class FetchModelsAddress : public FetchModels, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(FetchModelsAddress, IsRefusedBeforeAnyRequest) {
  EXPECT_EQ(error("fetch_models", input(json{{"modelCatalogUrl", GetParam().catalog}})),
            GetParam().message);
  EXPECT_TRUE(server_.requests().empty());
}

// A URL with no host or no scheme gets one message; a scheme other than http or https gets
// another.
INSTANTIATE_TEST_SUITE_P(Cases, FetchModelsAddress,
                         ::testing::Values(AddressCase{"http://", "模型列表地址无效"},
                                           AddressCase{"not a url", "模型列表地址无效"},
                                           AddressCase{"ftp://example.com/models",
                                                       "模型列表地址必须是 http(s)"}));

// A CR LF in the token would add a header line; the fetch fails as a connection error instead,
// never echoes the token, and the server sees nothing.
TEST_F(FetchModels, TokenWithALineBreakIsNeverSent) {
  serve_json(200, R"({"data":["a"]})");
  std::string message = error("fetch_models", input(json{{"token", "sk-abc\r\nX-Injected: 1"}}));
  EXPECT_TRUE(message.starts_with("无法连接模型列表地址：")) << message;
  EXPECT_EQ(message.find("sk-abc"), std::string::npos) << message;
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FetchModels, UnreachableCatalogueMasksTheToken) {
  // A port that was just free: nothing listens there.
  std::string url;
  {
    ScriptedServer closed;
    // The token also sits in the URL's query, so masking must cover the address quoted in the
    // connection error.
    url = closed.url("/models?key=sk-secret-in-url-77");
  }
  std::string message = error(
      "fetch_models", input(json{{"modelCatalogUrl", url}, {"token", "sk-secret-in-url-77"}}));
  EXPECT_TRUE(message.starts_with("无法连接模型列表地址：")) << message;
  EXPECT_EQ(message.find("sk-secret-in-url-77"), std::string::npos) << message;
}

// The catalogue redirects to a second server on another port; the redirect is followed there
// without an auth header, while the first request carried it.
TEST_F(FetchModels, RedirectToAnotherOriginCarriesNoToken) {
  ScriptedServer other;
  other.route("GET", "/elsewhere", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"data":["moved"]})", "application/json");
  });
  const std::string target = other.url("/elsewhere");
  serve([target](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(target);
  });
  auto list = ok("fetch_models", input(json{{"token", "sk-must-stay-home"}}));
  EXPECT_EQ(list.size(), 1u);
  auto requests = other.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].has_header("x-api-key"));
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(server_.requests()[0].get_header_value("x-api-key"), "sk-must-stay-home");
}

}  // namespace
}  // namespace korvale
