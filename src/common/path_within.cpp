#include "common/path_within.h"

#include <iterator>

namespace korvale {

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    // A trailing separator shows up as an empty last component.
    if (out->empty() && std::next(out) == outer.end()) break;
    if (in == inner.end() || *in != *out) return false;
  }
  return true;
}

}  // namespace korvale
