#pragma once
// Whether one path lies inside another, by the text of the paths alone.

#include <filesystem>

namespace korvale {

// True when `inner` is `outer` or lies below it, compared component by
// component, so "/data2" is not inside "/data". Nothing is resolved: both are
// taken as written. A trailing separator on `outer` is ignored.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace korvale
