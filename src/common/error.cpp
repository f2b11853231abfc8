#include "common/error.h"

namespace korvale {

std::string error_text(const Error& error) {
  std::string out;
  for (const auto& part : error.chain()) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

}  // namespace korvale
