#include "agent/messages_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/http_client.h"
#include "support/scripted_server.h"

namespace korvale {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptedServer;

constexpr std::string_view kToken = "sk-ant-test-SECRET-token-9876";

Provider provider_for(std::string base_url, std::string auth_type = "x-api-key") {
  Provider provider;
  provider.base_url = std::move(base_url);
  provider.auth_type = std::move(auth_type);
  return provider;
}

const MessagesApiOptions kFast{.retry_unit = 1ms};

nlohmann::json simple_body() {
  return {{"model", "claude-test"},
          {"max_tokens", 16},
          {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "ping"}}})}};
}

Result<MessagesOutcome> call(const HttpClient& http, const Provider& provider,
                             const nlohmann::json& body, std::stop_token stop = {},
                             const MessagesApiOptions& options = kFast) {
  return call_messages_api(http, provider, kToken, body, stop, options);
}

// ---------------------------------------------------------------------------
// messages_endpoint, apply_effort, api_error_message, truncate_middle

struct EndpointCase {
  std::string base;
  std::string expected;
};

class MessagesEndpoint : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(MessagesEndpoint, FollowsTheVersionRule) {
  EXPECT_EQ(messages_endpoint(GetParam().base), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, MessagesEndpoint,
    ::testing::Values(
        EndpointCase{"https://api.example.com", "https://api.example.com/v1/messages"},
        EndpointCase{"https://api.example.com/", "https://api.example.com/v1/messages"},
        EndpointCase{"  https://api.example.com/v1//  ", "https://api.example.com/v1/messages"},
        EndpointCase{"\u3000https://api.example.com/v1\n", "https://api.example.com/v1/messages"},
        EndpointCase{"https://gw.example.com/anthropic",
                     "https://gw.example.com/anthropic/v1/messages"},
        EndpointCase{"https://gw.example.com/V1", "https://gw.example.com/V1/v1/messages"},
        EndpointCase{"https://gw.example.com/api/v1", "https://gw.example.com/api/v1/messages"}));

TEST(ApplyEffort, EmptyEffortLeavesBodyUnchanged) {
  nlohmann::json body = simple_body();
  apply_effort(body, "");
  EXPECT_EQ(body, simple_body());
}

TEST(ApplyEffort, SetsThinkingAndOutputConfigInByteOrder) {
  nlohmann::json body = {{"model", "m"},
                         {"max_tokens", 8},
                         {"system", "s"},
                         {"messages", nlohmann::json::array()},
                         {"tools", nlohmann::json::array()},
                         {"thinking", "old"}};
  apply_effort(body, "xhigh");
  EXPECT_EQ(body.dump(),
            R"({"max_tokens":8,"messages":[],"model":"m","output_config":{"effort":"xhigh"},)"
            R"("system":"s","thinking":{"type":"adaptive"},"tools":[]})");
}

struct ErrorMessageCase {
  const char* label;
  std::string body;
  std::string expected;
};

class ApiErrorMessage : public ::testing::TestWithParam<ErrorMessageCase> {};

TEST_P(ApiErrorMessage, Extracts) {
  EXPECT_EQ(api_error_message(GetParam().body), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ApiErrorMessage,
    ::testing::Values(ErrorMessageCase{"string_member",
                                       R"({"error":{"message":"bad key","type":"x"}})", "bad key"},
                      ErrorMessageCase{"empty_string_member", R"({"error":{"message":""}})", ""},
                      ErrorMessageCase{"number_member", R"( {"error":{"message":5}} )",
                                       R"({"error":{"message":5}})"},
                      ErrorMessageCase{"plain_text", "  upstream down \n", "upstream down"},
                      ErrorMessageCase{"error_not_object", R"({"error":"nope"})",
                                       R"({"error":"nope"})"},
                      ErrorMessageCase{"top_level_array", R"([1])", R"([1])"}),
    [](const auto& info) { return std::string(info.param.label); });

std::string repeat_char(std::string_view c, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += c;
  return out;
}

struct TruncateCase {
  const char* label;
  std::string text;
  std::size_t limit;
  std::string expected;
};

class TruncateMiddle : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(TruncateMiddle, Cuts) {
  EXPECT_EQ(truncate_middle(GetParam().text, GetParam().limit), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, TruncateMiddle,
    ::testing::Values(
        TruncateCase{"exact_length", repeat_char("a", 600), 600, repeat_char("a", 600)},
        TruncateCase{
            "one_over", repeat_char("a", 300) + "z", 300,
            repeat_char("a", 200) + "\n…（已省略 1 个字符）…\n" + repeat_char("a", 99) + "z"},
        TruncateCase{"thousand_to_600",
                     repeat_char("h", 400) + repeat_char("m", 400) + repeat_char("t", 200), 600,
                     repeat_char("h", 400) + "\n…（已省略 400 个字符）…\n" + repeat_char("t", 200)},
        TruncateCase{"limit_one_keeps_nothing", "abc", 1, "\n…（已省略 3 个字符）…\n"},
        TruncateCase{"counts_characters_not_bytes", repeat_char("你", 7), 6,
                     "你你你你\n…（已省略 1 个字符）…\n你你"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// The request as the service sees it

TEST(CallMessagesApi, SendsExactRequest) {
  ScriptedServer api;
  api.script({{200, R"({"content":[],"stop_reason":"end_turn"})"}});
  HttpClient http;
  nlohmann::json body = {
      {"model", "claude-test"},
      {"max_tokens", 1024},
      {"system", "sys"},
      {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}})},
      {"tools", nlohmann::json::array()}};
  apply_effort(body, "high");

  auto outcome = call(http, provider_for("  " + api.url() + "/v1/  "), body);
  ASSERT_TRUE(outcome.has_value()) << error_text(outcome.error());
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((**outcome)["stop_reason"], "end_turn");

  auto seen = api.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(
      seen[0].body,
      R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":"claude-test",)"
      R"("output_config":{"effort":"high"},"system":"sys","thinking":{"type":"adaptive"},)"
      R"("tools":[]})");
  const auto& h = seen[0].headers;
  auto value = [&](const char* name) {
    auto it = h.find(name);
    return it == h.end() ? std::string("<absent>") : it->second;
  };
  EXPECT_EQ(value("anthropic-version"), "2023-06-01");
  EXPECT_EQ(value("Content-Type"), "application/json");
  EXPECT_EQ(value("x-api-key"), kToken);
  EXPECT_EQ(value("Authorization"), "<absent>");
  EXPECT_EQ(value("User-Agent"), "korvale-zontrel/0.1");
  EXPECT_EQ(value("Expect"), "<absent>");
}

TEST(CallMessagesApi, BaseUrlWithoutVersionGetsV1Messages) {
  ScriptedServer api;
  api.script({{200, "{}"}});
  HttpClient http;
  auto outcome = call(http, provider_for(api.url() + "/gateway"), simple_body());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(api.requests().at(0).path, "/gateway/v1/messages");
}

struct AuthCase {
  const char* label;
  std::string auth_type;
  bool api_key_header;
};

class CallMessagesApiAuth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(CallMessagesApiAuth, SendsTheCredentialHeader) {
  ScriptedServer api;
  api.script({{200, "{}"}});
  HttpClient http;
  auto outcome = call(http, provider_for(api.url(), GetParam().auth_type), simple_body());
  ASSERT_TRUE(outcome.has_value());
  const auto seen = api.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& h = seen[0].headers;
  if (GetParam().api_key_header) {
    EXPECT_EQ(h.count("x-api-key"), 1u);
    EXPECT_EQ(h.count("Authorization"), 0u);
  } else {
    EXPECT_EQ(h.count("x-api-key"), 0u);
    ASSERT_EQ(h.count("Authorization"), 1u);
    EXPECT_EQ(h.find("Authorization")->second, "Bearer " + std::string(kToken));
  }
}

INSTANTIATE_TEST_SUITE_P(Values, CallMessagesApiAuth,
                         ::testing::Values(AuthCase{"x_api_key", "x-api-key", true},
                                           AuthCase{"bearer", "bearer", false},
                                           AuthCase{"capitals", "X-API-KEY", false},
                                           AuthCase{"empty", "", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Retries

TEST(CallMessagesApi, ThreeRateLimitsFailAfterTwoRetriesWaitingTwoThenFourUnits) {
  ScriptedServer api;
  const std::string limited =
      R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
  api.script({{429, limited}, {429, limited}, {429, limited}, {200, "{}"}});
  HttpClient http;
  const MessagesApiOptions options{.retry_unit = 40ms};
  auto start = std::chrono::steady_clock::now();
  auto outcome = call(http, provider_for(api.url()), simple_body(), {}, options);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(error_text(outcome.error()), "API 请求失败（HTTP 429）：slow down");
  EXPECT_EQ(api.request_count(), 3u);
  EXPECT_GE(took, 6 * 40ms);  // 2 units, then 4 units
}

TEST(CallMessagesApi, ProductionRetryWaitsAreTwoAndFourSeconds) {
  EXPECT_EQ(MessagesApiOptions{}.retry_unit * 2, 2s);
  EXPECT_EQ(MessagesApiOptions{}.retry_unit * 4, 4s);
}

TEST(CallMessagesApi, RateLimitThenSuccessReturnsTheSecondAnswer) {
  ScriptedServer api;
  api.script({{429, "busy"}, {200, R"({"id":"second"})"}});
  HttpClient http;
  auto outcome = call(http, provider_for(api.url()), simple_body());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ((**outcome)["id"], "second");
  EXPECT_EQ(api.request_count(), 2u);
}

TEST(CallMessagesApi, ServerErrorsShareOneRetryCount) {
  ScriptedServer api;
  api.script({{503, "a"}, {529, "b"}, {500, "c"}, {200, "{}"}});
  HttpClient http;
  auto outcome = call(http, provider_for(api.url()), simple_body());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(error_text(outcome.error()), "API 请求失败（HTTP 500）：c");
  EXPECT_EQ(api.request_count(), 3u);
}

class NotRetried : public ::testing::TestWithParam<int> {};

TEST_P(NotRetried, OneAttemptThenFailure) {
  ScriptedServer api;
  api.script({{GetParam(), R"({"error":{"message":"no"}})"}, {200, "{}"}});
  HttpClient http;
  auto outcome = call(http, provider_for(api.url()), simple_body());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(error_text(outcome.error()),
            "API 请求失败（HTTP " + std::to_string(GetParam()) + "）：no");
  EXPECT_EQ(api.request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Values, NotRetried, ::testing::Values(400, 401, 403, 404, 422, 499));

TEST(CallMessagesApi, TimeOutsAreRetriedThenReportedAsConnectionFailure) {
  ScriptedServer api;
  api.script({{200, "{}", "application/json", true},
              {200, "{}", "application/json", true},
              {200, "{}", "application/json", true}});
  HttpClient http(HttpClientSettings{.connect_timeout = 2s, .request_timeout = 200ms});
  auto outcome = call(http, provider_for(api.url()), simple_body());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_THAT(error_text(outcome.error()), ::testing::StartsWith("无法连接 API 服务："));
  EXPECT_EQ(api.request_count(), 3u);
}

TEST(CallMessagesApi, UnusableAddressIsNotRetriedAndMasksTheToken) {
  HttpClient http;
  // A base URL that quotes the token (pasted into the wrong field).
  auto outcome = call(http, provider_for("notascheme://" + std::string(kToken)), simple_body());
  ASSERT_FALSE(outcome.has_value());
  const std::string text = error_text(outcome.error());
  EXPECT_THAT(text, ::testing::StartsWith("无法连接 API 服务："));
  EXPECT_THAT(text, Not(HasSubstr(kToken)));
  EXPECT_THAT(text, HasSubstr("••••9876"));
}

// ---------------------------------------------------------------------------
// Error details: cut, masked, hinted

TEST(CallMessagesApi, HtmlErrorPageIsTrimmedAndCutTo600Characters) {
  ScriptedServer api;
  const std::string page = "<html>" + repeat_char("x", 994) + "</html>";
  api.script({{503, "\n  " + page + "  \n", "text/html"},
              {503, "\n  " + page + "  \n", "text/html"},
              {503, "\n  " + page + "  \n", "text/html"}});
  HttpClient http;
  auto outcome = call(http, provider_for(api.url()), simple_body());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(error_text(outcome.error()), "API 请求失败（HTTP 503）：" + truncate_middle(page, 600));
  EXPECT_THAT(error_text(outcome.error()), HasSubstr("（已省略 407 个字符）"));
}

struct HintCase {
  const char* label;
  int status;
  std::string message;
  std::string effort;
  bool hinted;
};

class EffortHint : public ::testing::TestWithParam<HintCase> {};

TEST_P(EffortHint, AppendedOnlyWhenAllThreeHold) {
  ScriptedServer api;
  api.script(
      {{GetParam().status, nlohmann::json{{"error", {{"message", GetParam().message}}}}.dump()}});
  HttpClient http;
  nlohmann::json body = simple_body();
  apply_effort(body, GetParam().effort);
  auto outcome = call(http, provider_for(api.url()), body);
  ASSERT_FALSE(outcome.has_value());
  const std::string hint = "\n提示：该模型可能不支持所选推理强度，可将推理强度改为「默认」后继续。";
  const std::string text = error_text(outcome.error());
  EXPECT_EQ(text.ends_with(hint), GetParam().hinted) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Values, EffortHint,
    ::testing::Values(HintCase{"thinking_any_case", 400, "ThInKiNg is not supported", "high", true},
                      HintCase{"effort_word", 400, "unknown effort level", "max", true},
                      HintCase{"output_config_word", 400, "bad output_config", "low", true},
                      HintCase{"adaptive_word", 400, "ADAPTIVE mode off", "low", true},
                      HintCase{"no_effort_in_request", 400, "thinking is not supported", "", false},
                      HintCase{"other_status", 422, "thinking is not supported", "high", false},
                      HintCase{"no_keyword", 400, "max_tokens too large", "high", false},
                      HintCase{"keyword_in_omitted_middle", 400,
                               repeat_char("a", 450) + "thinking" + repeat_char("b", 450), "high",
                               false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CallMessagesApi, TokenInErrorBodyIsMasked) {
  ScriptedServer api;
  api.script({{401, "invalid key " + std::string(kToken) + " and again " + std::string(kToken)}});
  HttpClient http;
  auto outcome = call(http, provider_for(api.url()), simple_body());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(error_text(outcome.error()),
            "API 请求失败（HTTP 401）：invalid key ••••9876 and again ••••9876");
}

TEST(CallMessagesApi, TokenSplitByTheCutStaysMasked) {
  // Without masking before the cut, the head (400 characters) would end in
  // the first part of the token, which masking afterwards no longer finds.
  ScriptedServer api;
  const std::string message = repeat_char("a", 390) + std::string(kToken) + repeat_char("b", 600);
  api.script({{400, nlohmann::json{{"error", {{"message", message}}}}.dump()}});
  HttpClient http;
  auto outcome = call(http, provider_for(api.url()), simple_body());
  ASSERT_FALSE(outcome.has_value());
  const std::string text = error_text(outcome.error());
  EXPECT_THAT(text, Not(HasSubstr("sk-ant-test")));
  EXPECT_THAT(text, HasSubstr("••••9876"));
}

TEST(CallMessagesApi, SuccessStatusWithErrorObjectIsAFailure) {
  ScriptedServer api;
  api.script(
      {{200, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
       {200, "{}"}});
  HttpClient http;
  auto outcome = call(http, provider_for(api.url()), simple_body());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(error_text(outcome.error()), "API 请求失败（HTTP 200）：Overloaded");
  EXPECT_EQ(api.request_count(), 1u);
}

TEST(CallMessagesApi, UnparsableSuccessBodyFailsWithParserCause) {
  ScriptedServer api;
  api.script({{200, R"({"a":1} trailing)"}});
  HttpClient http;
  auto outcome = call(http, provider_for(api.url()), simple_body());
  ASSERT_FALSE(outcome.has_value());
  ASSERT_EQ(outcome.error().chain().size(), 2u);
  EXPECT_EQ(outcome.error().chain()[0], "API 返回了无法解析的响应");
  EXPECT_FALSE(outcome.error().chain()[1].empty());
  EXPECT_EQ(api.request_count(), 1u);
}

TEST(CallMessagesApi, AnswerNestedTooDeepFailsWithTheReadersMessage) {
  ScriptedServer api;
  const std::size_t depth = 100000;
  std::string deep;
  for (std::size_t i = 0; i < depth; ++i) deep += "{\"a\":";
  deep += "1" + std::string(depth, '}');
  api.script({{200, R"({"type":"message","content":[{"type":"text","text":"hi","extra":)" + deep +
                        "}]}"}});
  HttpClient http;
  auto outcome = call(http, provider_for(api.url()), simple_body());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(error_text(outcome.error()),
            "API 返回了无法解析的响应: recursion limit exceeded at line 1 column 690");
  EXPECT_EQ(api.request_count(), 1u);
}

TEST(CallMessagesApi, ParserMessageQuotingTheTokenIsMasked) {
  ScriptedServer api;
  // An unescaped control character makes the parser quote the string so far.
  api.script({{200, "{\"k\":\"" + std::string(kToken) + "\x01\"}"}});
  HttpClient http;
  auto outcome = call(http, provider_for(api.url()), simple_body());
  ASSERT_FALSE(outcome.has_value());
  const std::string text = error_text(outcome.error());
  EXPECT_THAT(text, ::testing::StartsWith("API 返回了无法解析的响应: "));
  EXPECT_THAT(text, Not(HasSubstr(kToken)));
}

TEST(CallMessagesApi, WithoutCancelTokenReturnsTheValue) {
  ScriptedServer api;
  api.script({{200, R"({"model":"m1"})"}});
  HttpClient http;
  auto outcome = call_messages_api(http, provider_for(api.url()), kToken, simple_body());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ((*outcome)["model"], "m1");
}

TEST(CallMessagesApi, RedirectToAnotherHostDoesNotCarryTheToken) {
  ScriptedServer elsewhere;
  elsewhere.script({{200, "{}"}});
  ScriptedServer redirector;
  redirector.script({{.status = 307, .headers = {{"Location", elsewhere.url("/v1/messages")}}}});

  Result<MessagesOutcome> outcome;
  {
    HttpClient http;  // gone before the servers stop, with its kept-alive connections
    outcome = call(http, provider_for(redirector.url()), simple_body());
  }
  ASSERT_TRUE(outcome.has_value()) << error_text(outcome.error());
  auto seen = elsewhere.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.count("x-api-key"), 0u);
  EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
}

// ---------------------------------------------------------------------------
// Cancellation

TEST(CallMessagesApi, CancelDuringTheRequestEndsAtOnce) {
  ScriptedServer api;
  api.script({{200, "{}", "application/json", true}});
  HttpClient http;
  std::stop_source source;
  std::jthread canceller([&] {
    while (api.request_count() == 0) std::this_thread::sleep_for(5ms);
    source.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto outcome = call(http, provider_for(api.url()), simple_body(), source.get_token());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(CallMessagesApi, CancelDuringTheSecondRetryWaitSendsNoThirdRequest) {
  ScriptedServer api;
  api.script({{503, "a"}, {503, "b"}, {200, "{}"}});
  HttpClient http;
  std::stop_source source;
  std::jthread canceller([&] {
    while (api.request_count() < 2) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  // Production waits: 2 s, then 4 s; the cancel comes early in the 4 s wait.
  auto start = std::chrono::steady_clock::now();
  auto outcome =
      call(http, provider_for(api.url()), simple_body(), source.get_token(), MessagesApiOptions{});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
  EXPECT_EQ(api.request_count(), 2u);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace korvale
