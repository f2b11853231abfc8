#pragma once
// Secrets in the desktop's Secret Service (gnome-keyring, KWallet) through libsecret.
// One item per (service, account) pair; the secret's bytes are kept exactly.
//
// A missing item is not an error. Other failures keep libsecret's own text as the
// innermost cause, under "Couldn't access platform secure storage: …" when no Secret
// Service can be reached or the keyring is locked, and under "Platform secure storage
// failure" otherwise. There is deliberately no plain-text fallback.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvale {

// The secret of the item with these attributes, or nullopt when there is none.
[[nodiscard]] Result<std::optional<std::string>> secret_service_read(std::string_view service,
                                                                     std::string_view account);

// Stores `secret` in the default collection, replacing an item with the same attributes.
[[nodiscard]] Result<void> secret_service_write(std::string_view service, std::string_view account,
                                                std::string_view secret, std::string_view label);

// Deletes the item; a missing item counts as success.
[[nodiscard]] Result<void> secret_service_delete(std::string_view service,
                                                 std::string_view account);

}  // namespace korvale
