#pragma once
// The API token of each API service, one credential entry per service id.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "secrets/credential_store.h"

namespace korvale {

// The limits the credential layer enforces, those of the Windows Credential Manager:
// user name bytes, target name bytes, and token length in UTF-16 code units.
inline constexpr std::size_t kMaxUserNameBytes = 513;
inline constexpr std::size_t kMaxTargetNameBytes = 32767;
inline constexpr std::size_t kMaxSecretUtf16Bytes = 2560;

// One API service's credential entry.
struct CredentialEntry {
  std::string user;    // "provider:" + the service id
  std::string target;  // user + "." + "korvale-zontrel"
};

// Builds the entry for `provider_id`; fails with "无法访问系统凭据存储" over the limit
// message when a name is too long.
[[nodiscard]] Result<CredentialEntry> provider_credential_entry(std::string_view provider_id);

// The stored token, or nullopt when none is stored; other failures "读取凭据失败".
[[nodiscard]] Result<std::optional<std::string>> read_provider_token(CredentialStore& store,
                                                                     std::string_view provider_id);

// True only when a token could be read; a missing entry and every failure give false.
bool has_provider_token(CredentialStore& store, std::string_view provider_id);

// Stores `token` exactly as given, replacing an earlier one; failures "保存凭据失败".
[[nodiscard]] Result<void> save_provider_token(CredentialStore& store, std::string_view provider_id,
                                               std::string_view token);

// Deletes the entry; a missing entry is success; failures "删除凭据失败".
[[nodiscard]] Result<void> delete_provider_token(CredentialStore& store,
                                                 std::string_view provider_id);

}  // namespace korvale
