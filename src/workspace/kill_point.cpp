/*
 * Reads KORVALE_TEST_KILL_AT once, at the first call, and raises SIGKILL on the chosen call of the
 * named point; a missing, colon-less or non-numeric value leaves it inert.
 */
#include "workspace/kill_point.h"

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <charconv>
#include <string>

namespace korvale {
namespace {

struct KillSetting {
  std::string point;
  long after = 0;  // 0: never
};

KillSetting read_setting() {
  KillSetting setting;
  const char* value = ::getenv("KORVALE_TEST_KILL_AT");
  if (value == nullptr) return setting;
  const std::string_view text(value);
  // The last colon splits, so "a:b:3" gives point "a:b" and count 3.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return setting;
  long n = 0;
  const auto digits = text.substr(colon + 1);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc{}) {
    return setting;
  }
  setting.point = std::string(text.substr(0, colon));
  setting.after = n;
  return setting;
}

}  // namespace

void kill_point(std::string_view point) {
  static const KillSetting setting = read_setting();
  static std::atomic<long> calls{0};
  if (setting.after <= 0 || point != setting.point) return;
  // Only matching calls are counted; with count 2, the second one kills.
  if (calls.fetch_add(1) + 1 == setting.after) ::raise(SIGKILL);
}

}  // namespace korvale
