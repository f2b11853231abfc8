#pragma once
// The API service commands: list, save, delete and the connection test.

#include <string>
#include <string_view>

#include "commands/command_args.h"
#include "commands/command_result.h"
#include "db/records.h"
#include "lib/app_state.h"

namespace korvale {

// The service with `auth_configured` true exactly when a token can be read for
// it; a failed read counts as no token.
[[nodiscard]] Provider with_auth_configured(const AppState& ctx, Provider provider);

// Succeeds when `text` is an absolute http(s) URL; otherwise fails with
// "{label} 必须是有效的 http(s) 地址".
[[nodiscard]] Result<void> validate_http_url(std::string_view text, std::string_view label);

// Every service, oldest first, each with `authConfigured`.
[[nodiscard]] CommandResult list_providers(const AppState& ctx);

// Checks and stores the service row, then the token (absent: kept; blank:
// deleted; else stored trimmed); replies the saved service. When the token
// step fails, a new service's row is removed again; an existing one keeps the
// row just written.
[[nodiscard]] CommandResult save_provider(const AppState& ctx, const ProviderInput& input);

// Deletes the service and its token unless a running task uses it; replies null.
[[nodiscard]] CommandResult delete_provider(const AppState& ctx, const std::string& id);

// Sends one minimal Messages request with the stored token and default model;
// replies "连接成功，模型 {} 已响应". Blocks for the whole exchange.
[[nodiscard]] CommandResult test_provider(const AppState& ctx, const std::string& id);

}  // namespace korvale
