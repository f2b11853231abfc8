#pragma once
// The settings fixed at build time: identity, the window and the page's
// content-security policy.

#include <string>
#include <string_view>

namespace korvale {

inline constexpr std::string_view kIdentifier = "dev.korvale.zontrel";
inline constexpr std::string_view kProductName = "Korvale";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kDescription = "Local-first AI Agent zontrel";

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Korvale";
inline constexpr std::string_view kStartPage = "index.html";
inline constexpr int kWindowWidth = 1360;
inline constexpr int kWindowHeight = 860;
inline constexpr int kWindowMinWidth = 1120;
inline constexpr int kWindowMinHeight = 680;

// The policy as configured; the shell appends its IPC endpoint to connect-src
// and allows the page's own script by its hash.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc:";

// The policy sent with every response of the page. `ipc_endpoint` is the
// address the page talks to the core through (empty when it needs none);
// `script_hashes` are the CSP hash sources of the page's scripts.
inline std::string content_security_policy(std::string_view ipc_endpoint,
                                           std::string_view script_hashes) {
  std::string csp(kContentSecurityPolicy);
  if (!ipc_endpoint.empty()) {
    csp += ' ';
    csp += ipc_endpoint;
  }
  if (!script_hashes.empty()) {
    csp += "; script-src 'self' ";
    csp += script_hashes;
  }
  return csp;
}

}  // namespace korvale
