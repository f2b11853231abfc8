/*
 * Implements the two credential backends: one passes each call to the platform Secret Service
 * helpers under kCredentialService, and the other keeps secrets in a map guarded by a mutex for
 * tests. In the memory store, read, write and remove take the lock and check the injected failure
 * before touching the map, so set_failure makes later operations fail and leaves the stored
 * secrets as they were.
 */
#include "secrets/credential_store.h"

#include "platform/secret_service.h"

namespace korvale {

Result<std::optional<std::string>> SecretServiceCredentialStore::read(const std::string& account) {
  return secret_service_read(kCredentialService, account);
}

// For account "provider:acme" the label becomes "Korvale API token provider:acme.korvale-zontrel".
Result<void> SecretServiceCredentialStore::write(const std::string& account,
                                                 const std::string& secret) {
  // The label is what keyring managers show; it names the item like the target name.
  return secret_service_write(
      kCredentialService, account, secret,
      "Korvale API token " + account + "." + std::string(kCredentialService));
}

Result<void> SecretServiceCredentialStore::remove(const std::string& account) {
  return secret_service_delete(kCredentialService, account);
}

// Reads failure_ without locking, so it is only called from methods that already hold mutex_.
Result<void> MemoryCredentialStore::injected_failure() const {
  if (failure_) return fail(Error(*failure_).context("Platform secure storage failure"));
  return {};
}

Result<std::optional<std::string>> MemoryCredentialStore::read(const std::string& account) {
  std::lock_guard lock(mutex_);
  // The error is rewrapped because the check returns Result<void>, not the read's result type.
  if (auto ok = injected_failure(); !ok) return fail(ok.error());
  auto it = secrets_.find(account);
  // An unknown account is a success with nullopt, not an error.
  if (it == secrets_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> MemoryCredentialStore::write(const std::string& account, const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (auto ok = injected_failure(); !ok) return ok;
  secrets_[account] = secret;
  return {};
}

Result<void> MemoryCredentialStore::remove(const std::string& account) {
  std::lock_guard lock(mutex_);
  if (auto ok = injected_failure(); !ok) return ok;
  // Erasing a missing key changes nothing, so a second remove of the same account also succeeds.
  secrets_.erase(account);
  return {};
}

void MemoryCredentialStore::set_failure(std::optional<std::string> cause) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(cause);
}

std::map<std::string, std::string> MemoryCredentialStore::entries() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can inspect it after the lock is released.
  return secrets_;
}

}  // namespace korvale
