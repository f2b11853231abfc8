#pragma once
// The script that the bridge injects into the page: `window.__KORVALE__`
// backed by the bridge's HTTP endpoints.

#include <string>
#include <string_view>

namespace korvale::testbridge {

// The script text with `token` built in (a token is hexadecimal digits only).
std::string bridge_script(std::string_view token);

}  // namespace korvale::testbridge
