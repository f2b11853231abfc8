#pragma once
// The `http_request` tool: one HTTP exchange that the model asks for, under the
// role's domain policy, with the user's approval where the policy asks for it.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_outcome.h"
#include "agent/url.h"
#include "db/records.h"
#include "lib/app_state.h"
#include "platform/process.h"

namespace korvale {

// The whole exchange (connect, send, headers, body) must end within this.
inline constexpr std::chrono::seconds kHttpToolTimeout{60};
// Characters of the response body that reach the model, and the run event.
inline constexpr std::size_t kHttpResultLimit = 20000;
inline constexpr std::size_t kHttpEventLimit = 2000;
// Redirects followed at most for one request.
inline constexpr int kHttpToolMaxRedirects = 10;

inline constexpr const char* kHttpRejectedText = "用户拒绝了该网络请求。";

// Full Unicode upper-casing of a method name ("get" → "GET", "ß" → "SS").
[[nodiscard]] std::string upper_case_method(std::string_view method);

// True when `method` is an RFC 9110 token (one or more token characters).
[[nodiscard]] bool is_http_method_token(std::string_view method);

// "200 OK", "404 Not Found"; a code without a registered phrase is followed
// by "<unknown status code>".
[[nodiscard]] std::string http_status_line(long status);

// True when the URL's host is one of `domains` or lies below one of them.
// Entries are trimmed, lose every leading "*." and compare without case; an
// entry left empty is skipped.
[[nodiscard]] bool host_allowed(const Url& url, const std::vector<std::string>& domains);

// Resolves a Location header against the URL that answered with it; none
// when the result is no http(s) URL.
[[nodiscard]] std::optional<Url> resolve_redirect(const Url& base, std::string_view location);

// Keeps a streamed body as its first and last characters, enough for
// `cut_body` to give `truncate_middle(body, limit)` for every limit up to
// `kHttpResultLimit` without holding the whole body.
[[nodiscard]] BoundedText http_body_buffer();

// `truncate_middle` of the whole text that `text` was fed with; `text` must
// keep at least `limit` head and `limit / 3` tail characters.
[[nodiscard]] std::string cut_body(const BoundedText& text, std::size_t limit);

// Runs the tool for one call of the task `task_id`: checks the input, asks for
// approval by the role's `apiDomains`, sends the request raced against `stop`
// and records the "api" run events. Redirects are followed only within the
// domains, or for an approved request only on the origin the user saw; a
// redirect not followed is the answer, its Location on the line after the
// status. Every failure is an `Err` text.
[[nodiscard]] ToolOutcome http_request(const AppState& ctx, const std::string& task_id,
                                       const RolePermissions& permissions,
                                       const nlohmann::json& input, std::stop_token stop);

}  // namespace korvale
