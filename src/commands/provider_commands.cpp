/*
 * Handles API services: listing them, saving them after validation, deleting them and running a
 * connection test. A save trims and checks the input before any write, builds a Provider record,
 * stores it with upsert_provider and only then writes or deletes the token in the credential
 * store. Replies go through with_auth_configured, so each service's `authConfigured` reflects one
 * credential lookup made while the reply is built. A delete is refused while any task using the
 * service has a run in the registry. The test reads the row and the token, then sends one small
 * Messages request.
 */
#include "commands/provider_commands.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/messages_api.h"
#include "agent/url.h"
#include "common/text.h"
#include "db/ids.h"
#include "db/provider_store.h"
#include "db/task_store.h"
#include "secrets/provider_token.h"

namespace korvale {

namespace {

// The range that max_tokens is clamped to: an input of 100 is stored as 256, and one of 200000 is
// stored as 128000.
constexpr std::int64_t kMinMaxTokens = 256;
constexpr std::int64_t kMaxMaxTokens = 128000;

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

Provider with_auth_configured(const AppState& ctx, Provider provider) {
  provider.auth_configured = has_provider_token(*ctx.credentials, provider.id);
  return provider;
}

Result<void> validate_http_url(std::string_view text, std::string_view label) {
  // parse_url accepts only http and https; every other outcome is a refusal.
  if (!parse_url(text)) return fail(fmt::format("{} 必须是有效的 http(s) 地址", label));
  return {};
}

CommandResult list_providers(const AppState& ctx) {
  // A load failure is passed on unchanged. Each record is moved into its JSON entry, so the loaded
  // list is spent by the loop.
  auto providers = load_providers(ctx.db);
  if (!providers) return std::unexpected(providers.error());
  auto list = nlohmann::ordered_json::array();
  for (Provider& provider : *providers) {
    list.push_back(provider_to_json(with_auth_configured(ctx, std::move(provider))));
  }
  return list;
}

CommandResult save_provider(const AppState& ctx, const ProviderInput& input) {
  // All checks run before any database or credential write, so a refused input changes nothing.
  const std::string name = trim_unicode(input.name);
  if (name.empty()) return fail("请填写服务名称");

  const std::string base_url = strip_trailing_slashes(trim_unicode(input.base_url));
  if (auto valid = validate_http_url(base_url, "Base URL"); !valid) {
    return std::unexpected(valid.error());
  }

  // The catalog address is optional: when empty it skips the check and is stored empty.
  const std::string catalog_url = trim_unicode(input.model_catalog_url);
  if (!catalog_url.empty()) {
    if (auto valid = validate_http_url(catalog_url, "模型列表地址"); !valid) {
      return std::unexpected(valid.error());
    }
  }

  if (input.auth_type != "bearer" && input.auth_type != "x-api-key") {
    return fail("不支持的认证方式");
  }
  if (auto valid = validate_effort(input.default_effort); !valid) {
    return std::unexpected(valid.error());
  }

  // One timestamp serves as updated_at, as created_at for a new service, and as the fetch time of
  // a new model list.
  const std::string now = now_rfc3339();

  std::optional<Provider> existing;
  if (input.id) {
    // A failed lookup of the given id ends the save before anything is written.
    auto found = get_provider(ctx.db, *input.id);
    if (!found) return std::unexpected(found.error());
    existing = std::move(*found);
  }

  Provider provider;
  provider.id = existing ? existing->id : new_id("prov");
  provider.name = name;
  provider.protocol = "anthropic-messages";
  provider.base_url = base_url;
  provider.auth_type = input.auth_type;
  provider.default_model = trim_unicode(input.default_model);
  provider.max_tokens = std::clamp(input.max_tokens, kMinMaxTokens, kMaxMaxTokens);
  provider.model_catalog_url = catalog_url;
  // A model list sent with the input replaces the old one and is stamped now. Without one, an
  // existing service keeps its list and fetch time, and a new service keeps the Provider defaults.
  if (input.models) {
    provider.models = *input.models;
    provider.models_fetched_at = now;
  } else if (existing) {
    provider.models = existing->models;
    provider.models_fetched_at = existing->models_fetched_at;
  }
  provider.default_effort = input.default_effort;
  provider.created_at = existing ? existing->created_at : now;
  provider.updated_at = now;

  if (auto stored = upsert_provider(ctx.db, provider); !stored) {
    return std::unexpected(stored.error());
  }

  // With no token in the input, the stored credential is left as it is.
  if (input.token) {
    const std::string token = trim_unicode(*input.token);
    auto written = token.empty() ? delete_provider_token(*ctx.credentials, provider.id)
                                 : save_provider_token(*ctx.credentials, provider.id, token);
    if (!written) {
      // The page keeps its new-service form after a failure, so a retry would
      // add a second service of the same name: a new service's row goes again.
      // Should that fail too, the row stays, as it would for an existing one.
      if (!existing) (void)delete_provider_row(ctx.db, provider.id);
      return std::unexpected(written.error());
    }
  }

  return provider_to_json(with_auth_configured(ctx, std::move(provider)));
}

CommandResult delete_provider(const AppState& ctx, const std::string& id) {
  // Every task is scanned, but only tasks of this service with a live run in the registry block
  // the delete.
  auto tasks = load_tasks(ctx.db);
  if (!tasks) return std::unexpected(tasks.error());
  for (const Task& task : *tasks) {
    if (task.provider_id == id && ctx.registry->has_run(task.id)) {
      return fail("有正在运行的任务使用此服务，请先暂停");
    }
  }
  // The row goes before the token. When the token removal fails, the row is already deleted and
  // the error is still returned.
  if (auto deleted = delete_provider_row(ctx.db, id); !deleted) {
    return std::unexpected(deleted.error());
  }
  if (auto removed = delete_provider_token(*ctx.credentials, id); !removed) {
    return std::unexpected(removed.error());
  }
  return nullptr;
}

CommandResult test_provider(const AppState& ctx, const std::string& id) {
  auto provider = get_provider(ctx.db, id);
  if (!provider) return std::unexpected(provider.error());

  auto token = read_provider_token(*ctx.credentials, id);
  if (!token) return std::unexpected(token.error());
  // A failed read and a token that is absent are told apart: the first passes on the store's
  // error, the second gets its own message.
  if (!*token) return fail("尚未配置认证凭据");

  // A model made only of whitespace counts as unset.
  if (trim_unicode(provider->default_model).empty()) return fail("请先设置默认模型");

  // Sorted keys: max_tokens, messages, model. No effort: the test asks only
  // whether the service answers, not whether it supports reasoning.
  nlohmann::json body = {
      {"model", provider->default_model},
      {"max_tokens", 16},
      {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "ping"}}})},
  };

  auto outcome = call_messages_api(ctx, *provider, **token, body);
  if (!outcome) return std::unexpected(outcome.error());

  // The reply names the model reported by the response when it is a string, and otherwise the
  // configured default.
  std::string model = provider->default_model;
  if (const nlohmann::json& response = *outcome; response.is_object()) {
    auto it = response.find("model");
    if (it != response.end() && it->is_string()) model = it->get<std::string>();
  }
  return nlohmann::ordered_json(fmt::format("连接成功，模型 {} 已响应", model));
}

}  // namespace korvale
