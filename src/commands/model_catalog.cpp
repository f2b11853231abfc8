/*
 * Fetches a service's model catalogue page by page and returns the merged list as JSON. The
 * address comes from `resolve_catalog_url`, the token from the typed value or the stored one, and
 * each GET page is read by `parse_model_list`; entries are kept in order, first occurrence per id.
 * Paging follows "has_more" and "last_id", sending the last id as the "after_id" query parameter,
 * for at most `kCatalogMaxRequests` requests. Every error text that may echo the token is masked
 * first, and the final list is stored with the service when a provider id is given.
 */
#include "commands/model_catalog.h"

#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "agent/messages_api.h"
#include "agent/url.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "db/provider_store.h"
#include "secrets/provider_token.h"
#include "secrets/redact.h"

namespace korvale {

namespace {

// application/x-www-form-urlencoded, as a query parameter value is written.
std::string form_encode(std::string_view text) {
  // Letters, digits and "*-._" pass through, a space becomes "+", every other byte becomes %XX in
  // upper case, so "a b/c" gives "a+b%2Fc" and a multibyte character is encoded byte by byte.
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned>(c));
    }
  }
  return out;
}

// The address of one page: the catalogue's own query kept, the cursor added
// after it, the fragment (never sent) left out.
std::string page_url(const Url& url, const std::optional<std::string>& cursor) {
  // For "/v1/models?x=1#f" and cursor "m 1" this gives "/v1/models?x=1&after_id=m+1"; with no
  // cursor only the fragment is dropped.
  std::string href = url.href;
  if (auto hash = href.find('#'); hash != std::string::npos) href.erase(hash);
  if (!cursor) return href;
  // No query at all needs a "?"; an empty query means the href already ends in "?", so nothing is
  // added before the parameter.
  if (!url.query) {
    href += '?';
  } else if (!url.query->empty()) {
    href += '&';
  }
  return href + "after_id=" + form_encode(*cursor);
}

// Empty when `object` is not an object, lacks the key, or holds a non-string there.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::string> catalog_token(const AppState& ctx, const FetchModelsInput& input) {
  // A typed token that trims to nothing falls back to the stored one rather than being sent blank.
  if (input.token) {
    std::string typed = trim_unicode(*input.token);
    if (!typed.empty()) return typed;
  }
  // An empty token means no credential header is sent; a missing stored token gives the same.
  if (!input.provider_id) return std::string();
  auto stored = read_provider_token(*ctx.credentials, *input.provider_id);
  if (!stored) return std::unexpected(stored.error());
  return stored->value_or(std::string());
}

}  // namespace

std::string resolve_catalog_url(std::string_view base_url, std::string_view catalog_url) {
  std::string catalog = trim_unicode(catalog_url);
  if (!catalog.empty()) return catalog;
  std::string base = trim_unicode(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // "x/v1/" trims to "x/v1" and gives "x/v1/models"; "x" gives "x/v1/models".
  if (base.ends_with("/v1")) return base + "/models";
  return base + "/v1/models";
}

std::vector<ModelInfo> parse_model_list(const nlohmann::json& response) {
  const nlohmann::json* entries = nullptr;
  if (response.is_object()) {
    // A "data" member wins whenever present, so a non-array "data" yields an empty list without
    // consulting "models".
    if (auto it = response.find("data"); it != response.end()) {
      entries = &*it;
    } else if (auto models = response.find("models"); models != response.end()) {
      entries = &*models;
    }
  } else if (response.is_array()) {
    entries = &response;
  }
  std::vector<ModelInfo> out;
  if (entries == nullptr || !entries->is_array()) return out;

  for (const nlohmann::json& entry : *entries) {
    // The id comes from a string entry, else a string "id", else a string "name"; an "id" that is
    // not a string falls through to "name".
    std::optional<std::string> id_text;
    if (entry.is_string()) {
      id_text = entry.get<std::string>();
    } else if (auto id = string_member(entry, "id")) {
      id_text = std::move(id);
    } else {
      id_text = string_member(entry, "name");
    }
    if (!id_text) continue;
    ModelInfo model;
    model.id = trim_unicode(*id_text);
    if (model.id.empty()) continue;

    if (entry.is_object()) {
      // The snake-case member wins whenever it is there, even when it is not
      // a string; the camel-case one is only a fallback for its absence.
      const char* key = entry.contains("display_name") ? "display_name" : "displayName";
      if (auto display = string_member(entry, key)) {
        std::string trimmed = trim_unicode(*display);
        // A display name is kept only when it is non-blank and differs from the id.
        if (!trimmed.empty() && trimmed != model.id) model.display_name = std::move(trimmed);
      }
    }
    out.push_back(std::move(model));
  }
  return out;
}

Error catalog_unreachable_error(std::string_view token, const HttpError& error) {
  return Error(fmt::format("无法连接模型列表地址：{}", redact_secret(error.message, token)));
}

CommandResult fetch_models(const AppState& ctx, const FetchModelsInput& input) {
  auto token = catalog_token(ctx, input);
  // A failed token read ends the fetch before any request is sent.
  if (!token) return std::unexpected(token.error());

  auto url = parse_url(resolve_catalog_url(input.base_url, input.model_catalog_url));
  if (!url) {
    if (url.error() == UrlError::UnsupportedScheme) return fail("模型列表地址必须是 http(s)");
    return fail("模型列表地址无效");
  }

  std::vector<ModelInfo> models;
  std::unordered_set<std::string> seen;
  std::optional<std::string> cursor;
  for (int request_count = 0; request_count < kCatalogMaxRequests; ++request_count) {
    HttpRequest request;
    request.method = "GET";
    request.url = page_url(*url, cursor);
    request.timeout = std::chrono::seconds(kCatalogTimeoutSeconds);
    request.headers.push_back({"anthropic-version", "2023-06-01"});
    // Any auth type other than "x-api-key" sends the token as a Bearer authorization.
    if (!token->empty()) {
      if (input.auth_type == "x-api-key") {
        request.headers.push_back({"x-api-key", *token});
      } else {
        request.headers.push_back({"Authorization", "Bearer " + *token});
      }
    }
    // The request's default redirect policy keeps both credential headers
    // away from any origin other than the catalogue's own.

    auto sent = ctx.http->perform(request);
    HttpResponse response;
    if (sent) {
      response = std::move(*sent);
    } else if (sent.error().status) {
      // The answer's head arrived but its body broke off: an empty body.
      response.status = *sent.error().status;
    } else {
      return std::unexpected(catalog_unreachable_error(*token, sent.error()));
    }

    // A non-2xx status ends the whole fetch, even when earlier pages were read; the error detail
    // is cut to 400 characters in the middle, then masked.
    if (response.status < 200 || response.status > 299) {
      std::string detail =
          redact_secret(truncate_middle(api_error_message(response.body), 400), *token);
      return fail(fmt::format("拉取模型列表失败（HTTP {}）：{}", response.status, detail));
    }

    auto read = read_json(response.body);
    if (!read) {
      // The parser quotes what it last read, which may be an echo of the token.
      return std::unexpected(
          Error(redact_secret(read.error().message(), *token)).context("模型列表不是有效的 JSON"));
    }
    nlohmann::json page = std::move(*read);

    std::vector<ModelInfo> entries = parse_model_list(page);
    // Counted before removing duplicates, so a page whose ids were all seen before still lets
    // paging go on.
    const bool page_had_entries = !entries.empty();
    for (ModelInfo& model : entries) {
      if (seen.insert(model.id).second) models.push_back(std::move(model));
    }

    const bool has_more = page.is_object() && page.contains("has_more") &&
                          page["has_more"].is_boolean() && page["has_more"].get<bool>();
    std::optional<std::string> last_id = string_member(page, "last_id");
    // Paging stops unless "has_more" is a true boolean, the page had entries and "last_id" is a
    // string other than the cursor just sent, so a service repeating its cursor cannot loop until
    // the request limit.
    if (!has_more || !page_had_entries || !last_id || last_id == cursor) break;
    cursor = std::move(last_id);
  }

  // Pages that all parse to nothing end in failure even though every request succeeded.
  if (models.empty()) return fail("接口返回成功，但没有解析到任何模型");

  if (input.provider_id) {
    // A failure to store fails the command, and the fetched list is not returned.
    if (auto stored = update_provider_models(ctx.db, *input.provider_id, models); !stored) {
      return std::unexpected(stored.error());
    }
  }

  auto list = nlohmann::ordered_json::array();
  for (const ModelInfo& model : models) list.push_back(model_info_to_json(model));
  return list;
}

}  // namespace korvale
