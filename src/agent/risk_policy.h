#pragma once
// The shell risk policy: two fixed lists of patterns that rate a command
// "high", "medium" or "low".

#include <string>
#include <string_view>

namespace korvale {

// Rates `command`: "high" when a high-risk pattern matches anywhere in it, else
// "medium" when a medium-risk pattern does, else "low". Compiles the patterns
// once per process; safe to call from any thread.
std::string classify_shell_risk(std::string_view command);

}  // namespace korvale
