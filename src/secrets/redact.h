#pragma once
// Masking an API token wherever it would appear in a text shown to the user.

#include <string>
#include <string_view>

namespace korvale {

// Replaces every occurrence of `secret` (left to right, no overlaps) by "••••" and the
// secret's last four characters; a secret of four characters or fewer becomes "••••"
// alone. A secret shorter than 8 bytes leaves the text unchanged.
std::string redact_secret(std::string_view text, std::string_view secret);

}  // namespace korvale
