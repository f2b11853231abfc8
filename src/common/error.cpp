/*
 * Joins the chain, e.g. ["read config", "no such file"] gives "read config: no such file".
 */
#include "common/error.h"

namespace korvale {

std::string error_text(const Error& error) {
  std::string out;
  for (std::size_t i = 0; i < error.chain().size(); ++i) {
    if (i > 0) out += ": ";
    out += error.chain()[i];
  }
  return out;
}

}  // namespace korvale
