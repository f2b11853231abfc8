#pragma once
// A test-only way to kill the process at a chosen moment of a job, so the tests
// can check what a crash there leaves behind. Inert unless the environment
// variable KORVALE_TEST_KILL_AT is set.

#include <string_view>

namespace korvale {

// When KORVALE_TEST_KILL_AT is "<point>:<n>", the n-th call with that `point`
// raises SIGKILL; otherwise does nothing.
void kill_point(std::string_view point);

}  // namespace korvale
