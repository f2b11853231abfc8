/*
 * Sends one Messages API request to a provider and turns the reply into parsed JSON, an empty
 * outcome on cancellation, or a failure text. The cancellable `call_messages_api` builds the
 * endpoint from the provider's base URL and the headers from its auth type, then loops over
 * attempts. Timeouts, connect errors, 429 and 5xx replies share one retry count with doubling
 * waits. Every error text has the token masked, and a 400 that seems to reject the reasoning
 * settings gets a hint appended.
 */
#include "agent/messages_api.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "common/json_reader.h"
#include "common/text.h"
#include "lib/http_client.h"
#include "secrets/redact.h"

namespace korvale {

namespace {

// Retries after the first attempt, counted across both transport and status retries, so at most
// three requests are sent.
constexpr int kMaxRetries = 2;
constexpr std::size_t kDetailLimit = 600;
constexpr std::string_view kEffortHint =
    "\n提示：该模型可能不支持所选推理强度，可将推理强度改为「默认」后继续。";

// Only A–Z change; other bytes, including UTF-8, are kept, which is enough for the English
// keywords in `wants_effort_hint`.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An auth type of "x-api-key" sends the raw token in that header; any other value sends a Bearer
// authorization. The replace handler turns invalid UTF-8 in the body into U+FFFD instead of
// throwing.
HttpRequest build_request(const std::string& url, const Provider& provider, std::string_view token,
                          const nlohmann::json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"anthropic-version", "2023-06-01"});
  request.headers.push_back({"content-type", "application/json"});
  if (provider.auth_type == "x-api-key") {
    request.headers.push_back({"x-api-key", std::string(token)});
  } else {
    request.headers.push_back({"authorization", fmt::format("Bearer {}", token)});
  }
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return request;
}

// The cut can split the token so that the second masking no longer finds it;
// masking before the cut prevents that, masking after it catches a token that
// only the cut brought together.
std::string masked_detail(std::string_view message, std::string_view token) {
  return redact_secret(truncate_middle(redact_secret(message, token), kDetailLimit), token);
}

// Holds only for a 400 to a request carrying output_config, and only when the detail names one of
// the words, ignoring ASCII case.
bool wants_effort_hint(long status, const nlohmann::json& body, std::string_view detail) {
  if (status != 400 || !body.is_object() || !body.contains("output_config")) return false;
  const std::string lower = ascii_lower(detail);
  for (std::string_view word : {"effort", "thinking", "output_config", "adaptive"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Other 4xx codes are never retried.
bool is_retried_status(long status) {
  return status == 429 || (status >= 500 && status <= 599);
}

// A gateway may answer 2xx with the API's error object; that is no answer.
bool is_error_object(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto type = value.find("type");
  return type != value.end() && type->is_string() && *type == "error";
}

}  // namespace

std::string messages_endpoint(std::string_view base_url) {
  std::string base = trim_unicode(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.ends_with("/v1")) return base + "/messages";
  return base + "/v1/messages";
}

// Empty effort leaves the body untouched; otherwise both keys are overwritten.
void apply_effort(nlohmann::json& body, std::string_view effort) {
  if (effort.empty()) return;
  body["thinking"] = {{"type", "adaptive"}};
  body["output_config"] = {{"effort", std::string(effort)}};
}

// Falls back to the trimmed raw body when it is not JSON or has no string error.message.
std::string api_error_message(std::string_view body) {
  auto read = read_json(body);
  if (read && read->is_object()) {
    const nlohmann::json& parsed = *read;
    auto error = parsed.find("error");
    if (error != parsed.end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
  }
  return trim_unicode(body);
}

Result<MessagesOutcome> call_messages_api(const HttpClient& http, const Provider& provider,
                                          std::string_view token, const nlohmann::json& body,
                                          std::stop_token cancel,
                                          const MessagesApiOptions& options) {
  const std::string url = messages_endpoint(provider.base_url);
  int retries = 0;
  // Both kinds of retry share one count; false when the wait was cancelled.
  auto wait_before_retry = [&] {
    ++retries;
    // The count rises before the wait, so the first retry waits two units and the second four.
    return sleep_for(options.retry_unit * (1 << retries), cancel);
  };

  for (;;) {
    auto response = http.perform(build_request(url, provider, token, body), cancel);
    if (!response) {
      const HttpError& error = response.error();
      // Cancellation is no failure: the empty outcome tells the caller the call was stopped.
      if (error.is_cancelled()) return MessagesOutcome{};
      if ((error.is_timeout() || error.is_connect()) && retries < kMaxRetries) {
        if (!wait_before_retry()) return MessagesOutcome{};
        continue;
      }
      return fail(fmt::format("无法连接 API 服务：{}", redact_secret(error.message, token)));
    }

    const long status = response->status;
    if (status >= 200 && status <= 299) {
      auto read = read_json(response->body);
      if (!read) {
        // The parser's message quotes the text it stopped at.
        return fail(Error(redact_secret(read.error().message(), token))
                        .context("API 返回了无法解析的响应"));
      }
      nlohmann::json parsed = std::move(*read);
      if (is_error_object(parsed)) {
        return fail(fmt::format("API 请求失败（HTTP {}）：{}", status,
                                masked_detail(api_error_message(response->body), token)));
      }
      return MessagesOutcome(std::move(parsed));
    }

    if (is_retried_status(status) && retries < kMaxRetries) {
      if (!wait_before_retry()) return MessagesOutcome{};
      continue;
    }
    // The hint check reads the masked, shortened detail, so a keyword cut away by truncation gives
    // no hint.
    const std::string detail = masked_detail(api_error_message(response->body), token);
    const std::string_view hint =
        wants_effort_hint(status, body, detail) ? kEffortHint : std::string_view();
    return fail(fmt::format("API 请求失败（HTTP {}）：{}{}", status, detail, hint));
  }
}

Result<nlohmann::json> call_messages_api(const HttpClient& http, const Provider& provider,
                                         std::string_view token, const nlohmann::json& body) {
  auto outcome = call_messages_api(http, provider, token, body, std::stop_token{});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // A token that can never fire cannot cancel the call.
  return std::move(outcome->value());
}

}  // namespace korvale
