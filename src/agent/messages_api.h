#pragma once
// The client of the Anthropic Messages API: one request per call, bounded
// retries on time-outs, failed connections, rate limits and server errors, and
// every failure as one sentence with the API token masked.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/truncate.h"
#include "common/error.h"
#include "db/records.h"
#include "lib/app_state.h"

namespace korvale {

class HttpClient;

// The answer of a call that can be cancelled: the parsed response body, or
// nothing when the cancel token fired first (which is no failure).
using MessagesOutcome = std::optional<nlohmann::json>;

struct MessagesApiOptions {
  // The wait before retry n (1 or 2) is 2^n times this unit: 2 s, then 4 s.
  std::chrono::milliseconds retry_unit{std::chrono::seconds(1)};
};

// The request address: the base URL trimmed and without trailing "/", plus
// "/messages" when it ends in "/v1", else "/v1/messages".
std::string messages_endpoint(std::string_view base_url);

// Sets `thinking` {"type":"adaptive"} and `output_config` {"effort": effort}
// on the body; an empty effort leaves it unchanged.
void apply_effort(nlohmann::json& body, std::string_view effort);

// The text of `/error/message` when the body is JSON holding a string there,
// else the whole body trimmed of white space.
std::string api_error_message(std::string_view body);

// Sends `body` to the service and returns the parsed answer; on cancellation
// of `cancel` (during a request or a retry wait) it returns an empty outcome at
// once and sends nothing more.
[[nodiscard]] Result<MessagesOutcome> call_messages_api(
    const HttpClient& http, const Provider& provider, std::string_view token,
    const nlohmann::json& body, std::stop_token cancel, const MessagesApiOptions& options = {});

// The same without a cancel token: the call runs to its answer or failure.
[[nodiscard]] Result<nlohmann::json> call_messages_api(const HttpClient& http,
                                                       const Provider& provider,
                                                       std::string_view token,
                                                       const nlohmann::json& body);

// Sends through the application's shared HTTP client, observing `cancel`.
[[nodiscard]] inline Result<MessagesOutcome> call_messages_api(const AppState& ctx,
                                                               const Provider& provider,
                                                               std::string_view token,
                                                               const nlohmann::json& body,
                                                               std::stop_token cancel) {
  return call_messages_api(*ctx.http, provider, token, body, std::move(cancel));
}

// Sends through the application's shared HTTP client, without cancellation.
[[nodiscard]] inline Result<nlohmann::json> call_messages_api(const AppState& ctx,
                                                              const Provider& provider,
                                                              std::string_view token,
                                                              const nlohmann::json& body) {
  return call_messages_api(*ctx.http, provider, token, body);
}

}  // namespace korvale
