#pragma once
// The model catalogue fetch: pages through a service's model list and merges
// the entries into one list of `ModelInfo`.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_args.h"
#include "commands/command_result.h"
#include "common/error.h"
#include "db/records.h"
#include "lib/app_state.h"
#include "lib/http_client.h"

namespace korvale {

// Requests per fetch at most, and the time-out of each.
inline constexpr int kCatalogMaxRequests = 20;
inline constexpr int kCatalogTimeoutSeconds = 30;

// The catalogue address: `catalog_url` trimmed when not blank, else the base
// URL trimmed and without trailing "/" plus "/models" (after "/v1") or
// "/v1/models".
[[nodiscard]] std::string resolve_catalog_url(std::string_view base_url,
                                              std::string_view catalog_url);

// The models listed in one catalogue page ("data", else "models", else a
// top-level array), in order; entries without a usable id are skipped.
[[nodiscard]] std::vector<ModelInfo> parse_model_list(const nlohmann::json& response);

// "无法连接模型列表地址：{}" with the client's description, the token masked.
[[nodiscard]] Error catalog_unreachable_error(std::string_view token, const HttpError& error);

// Fetches every page (at most 20), stores the list with the service when
// `providerId` is given, and replies the list. Blocks for the whole fetch.
[[nodiscard]] CommandResult fetch_models(const AppState& ctx, const FetchModelsInput& input);

}  // namespace korvale
