#pragma once
// Where API tokens live: an interface over the system's credential store, with the
// Secret Service backend for the program and an in-memory backend for tests.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvale {

// The service name of every credential entry of this application.
inline constexpr std::string_view kCredentialService = "korvale-zontrel";

// One secret per account name of the service "korvale-zontrel".
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret stored under `account`, or nullopt when there is none.
  [[nodiscard]] virtual Result<std::optional<std::string>> read(const std::string& account) = 0;
  // Stores `secret` under `account`, replacing an earlier one.
  [[nodiscard]] virtual Result<void> write(const std::string& account,
                                           const std::string& secret) = 0;
  // Removes the secret under `account`; a missing one counts as success.
  [[nodiscard]] virtual Result<void> remove(const std::string& account) = 0;
};

// The desktop's Secret Service; every call fails clearly when none is reachable.
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  [[nodiscard]] Result<std::optional<std::string>> read(const std::string& account) override;
  [[nodiscard]] Result<void> write(const std::string& account, const std::string& secret) override;
  [[nodiscard]] Result<void> remove(const std::string& account) override;
};

// A thread-safe map, for tests and the test bridge.
class MemoryCredentialStore final : public CredentialStore {
 public:
  [[nodiscard]] Result<std::optional<std::string>> read(const std::string& account) override;
  [[nodiscard]] Result<void> write(const std::string& account, const std::string& secret) override;
  [[nodiscard]] Result<void> remove(const std::string& account) override;

  // Makes every later call fail with "Platform secure storage failure: <cause>"
  // (nullopt restores normal service), so tests can reach the failure paths.
  void set_failure(std::optional<std::string> cause);
  // The stored secrets by account, for assertions.
  std::map<std::string, std::string> entries() const;

 private:
  Result<void> injected_failure() const;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
  std::optional<std::string> failure_;
};

}  // namespace korvale
