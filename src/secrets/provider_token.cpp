/*
 * Maps API service ids to credential entries and wraps each store call with checks and error
 * context. Every operation first builds the entry, refusing names over the byte limits, and then
 * uses only entry.user as the store's account; the target is only measured. Reads reject secrets
 * that are not UTF-8. Saves reject tokens that are not UTF-8 or are too long before anything is
 * written. Each store error gets a Chinese context naming the operation.
 */
#include "secrets/provider_token.h"

#include <fmt/format.h>

#include "common/text.h"

namespace korvale {
namespace {

Error too_long(std::string_view attribute, std::size_t limit) {
  return Error(
      fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit));
}

}  // namespace

Result<CredentialEntry> provider_credential_entry(std::string_view provider_id) {
  CredentialEntry entry;
  entry.user = "provider:" + std::string(provider_id);
  // For id "acme": user "provider:acme" (13 bytes), target "provider:acme.korvale-zontrel" (29
  // bytes).
  entry.target = entry.user + "." + std::string(kCredentialService);
  // Limits are in bytes; with the 9-byte prefix, an id of up to 504 bytes passes the 513 limit.
  if (entry.user.size() > kMaxUserNameBytes) {
    return fail(too_long("user", kMaxUserNameBytes).context("无法访问系统凭据存储"));
  }
  if (entry.target.size() > kMaxTargetNameBytes) {
    return fail(too_long("target", kMaxTargetNameBytes).context("无法访问系统凭据存储"));
  }
  return entry;
}

Result<std::optional<std::string>> read_provider_token(CredentialStore& store,
                                                       std::string_view provider_id) {
  auto entry = provider_credential_entry(provider_id);
  if (!entry) return fail(entry.error());
  auto secret = store.read(entry->user);
  if (!secret) return fail(secret.error().context("读取凭据失败"));
  // Only a present secret is checked; nullopt passes through as "no token".
  if (*secret && !is_valid_utf8(**secret)) {
    return fail(Error("Data is not UTF-8 encoded").context("读取凭据失败"));
  }
  return secret;
}

bool has_provider_token(CredentialStore& store, std::string_view provider_id) {
  auto token = read_provider_token(store, provider_id);
  // A read failure and a missing token both give false, so callers cannot tell them apart.
  return token && token->has_value();
}

Result<void> save_provider_token(CredentialStore& store, std::string_view provider_id,
                                 std::string_view token) {
  auto entry = provider_credential_entry(provider_id);
  if (!entry) return fail(entry.error());
  // A token that is not UTF-8 could never be read back as text, so it is refused
  // here instead of being stored and lost.
  if (!is_valid_utf8(token))
    return fail(Error("Data is not UTF-8 encoded").context("保存凭据失败"));
  // Two bytes per UTF-16 unit against 2560 bytes allows 1280 units: 1280 ASCII characters pass,
  // 1281 fail.
  if (utf16_length(token) * 2 > kMaxSecretUtf16Bytes) {
    return fail(
        too_long("password encoded as UTF-16", kMaxSecretUtf16Bytes).context("保存凭据失败"));
  }
  auto written = store.write(entry->user, std::string(token));
  if (!written) return fail(written.error().context("保存凭据失败"));
  return {};
}

Result<void> delete_provider_token(CredentialStore& store, std::string_view provider_id) {
  auto entry = provider_credential_entry(provider_id);
  if (!entry) return fail(entry.error());
  // Whether a missing entry counts as success is decided by the store's remove.
  auto removed = store.remove(entry->user);
  if (!removed) return fail(removed.error().context("删除凭据失败"));
  return {};
}

}  // namespace korvale
