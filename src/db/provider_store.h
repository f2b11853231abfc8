#pragma once
// Store operations on API services (table `api_profiles`).

#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/database.h"
#include "db/records.h"

namespace korvale {

// The API service (`auth_configured` false), or "API 服务不存在".
[[nodiscard]] Result<Provider> get_provider(const Database& db, std::string_view id);
// Every API service, oldest first.
[[nodiscard]] Result<std::vector<Provider>> load_providers(const Database& db);
// Inserts the service, or updates every column but id and created_at.
[[nodiscard]] Result<void> upsert_provider(const Database& db, const Provider& provider);
// Replaces the model list and sets models_fetched_at; updated_at is kept.
[[nodiscard]] Result<void> update_provider_models(const Database& db, std::string_view id,
                                                  const std::vector<ModelInfo>& models);
// Deletes the service; its roles lose their binding, tasks keep its id.
[[nodiscard]] Result<void> delete_provider_row(const Database& db, std::string_view id);

}  // namespace korvale
