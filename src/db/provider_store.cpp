/*
 * Reads and writes rows of the `api_profiles` table, each function taking the database lock for
 * just its own statement. Rows become `Provider` records through `row_to_provider`. The model list
 * is stored as JSON text in the `models_json` column, made by `model_infos_to_text`.
 */
#include "db/provider_store.h"

#include "db/ids.h"
#include "db/row_mappers.h"
#include "db/statement.h"

namespace korvale {

Result<Provider> get_provider(const Database& db, std::string_view id) {
  auto lock = db.lock();
  auto provider = sql::query_first(lock.handle(), "SELECT * FROM api_profiles WHERE id = ?1", {id},
                                   row_to_provider);
  // A query failure is passed on unchanged; an empty result, meaning no row has this id, becomes
  // the not-found error below.
  if (!provider) return std::unexpected(provider.error());
  if (!*provider) return fail("API 服务不存在");
  return std::move(**provider);
}

Result<std::vector<Provider>> load_providers(const Database& db) {
  auto lock = db.lock();
  return sql::query_all(lock.handle(), "SELECT * FROM api_profiles ORDER BY created_at", {},
                        row_to_provider);
}

Result<void> upsert_provider(const Database& db, const Provider& provider) {
  // Written before the lock: a writer failure leaves no row behind.
  auto models = model_infos_to_text(provider.models);
  if (!models) return std::unexpected(models.error());
  auto lock = db.lock();
  // On an id clash the SET list leaves out `created_at`, so the first insert's time survives, and
  // `auth_configured` is never bound to any column.
  return sql::execute(
      lock.handle(),
      "INSERT INTO api_profiles (id, name, protocol, base_url, auth_type, default_model, "
      "max_tokens, model_catalog_url, models_json, models_fetched_at, default_effort, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) ON "
      "CONFLICT(id) DO UPDATE SET name = excluded.name, protocol = excluded.protocol, base_url = "
      "excluded.base_url, auth_type = excluded.auth_type, default_model = excluded.default_model, "
      "max_tokens = excluded.max_tokens, model_catalog_url = excluded.model_catalog_url, "
      "models_json = excluded.models_json, models_fetched_at = excluded.models_fetched_at, "
      "default_effort = excluded.default_effort, updated_at = excluded.updated_at",
      {provider.id, provider.name, provider.protocol, provider.base_url, provider.auth_type,
       provider.default_model, provider.max_tokens, provider.model_catalog_url, *models,
       provider.models_fetched_at, provider.default_effort, provider.created_at,
       provider.updated_at});
}

Result<void> update_provider_models(const Database& db, std::string_view id,
                                    const std::vector<ModelInfo>& models) {
  auto text = model_infos_to_text(models);
  if (!text) return std::unexpected(text.error());
  // The JSON text and the timestamp are both made before the lock, so the lock covers only the
  // statement; an unknown id updates no row.
  const std::string now = now_rfc3339();
  auto lock = db.lock();
  return sql::execute(
      lock.handle(),
      "UPDATE api_profiles SET models_json = ?2, models_fetched_at = ?3 WHERE id = ?1",
      {id, *text, now});
}

Result<void> delete_provider_row(const Database& db, std::string_view id) {
  auto lock = db.lock();
  // An unknown id matches no row, which SQLite does not treat as an error, and no not-found check
  // is made here.
  return sql::execute(lock.handle(), "DELETE FROM api_profiles WHERE id = ?1", {id});
}

}  // namespace korvale
