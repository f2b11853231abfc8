#pragma once
// The page compiled into the program: Brotli-compressed files served from
// memory under their paths ("/index.html", "/assets/…").

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvale {

struct WebAsset {
  std::string path;       // the path actually served, e.g. "/index.html"
  std::string mime_type;  // the media type for Content-Type
  std::string body;       // the decompressed bytes
};

// The asset at `path` (a leading "/" optional, any query or fragment ignored),
// decompressed. "/" and every path that names no asset give the start page.
[[nodiscard]] Result<WebAsset> load_web_asset(std::string_view path);

// The CSP hash sources ("'sha256-…'", space-separated) of the page's scripts,
// computed when the program was built.
std::string_view web_script_hashes();

namespace web_assets_detail {
struct EmbeddedAsset {
  const char* path;
  const unsigned char* data;
  std::size_t stored_size;
  std::size_t served_size;
};
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
extern const char kScriptHashSources[];
}  // namespace web_assets_detail

}  // namespace korvale
