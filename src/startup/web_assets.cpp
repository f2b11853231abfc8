/*
 * Serves the page files embedded in the program. load_web_asset strips any query or fragment and
 * adds a leading slash. It looks the path up by exact match in the embedded table and falls back
 * to /index.html for any path that is not there. It then Brotli-decompresses into a buffer of the
 * recorded served size. The media type comes from the served path's extension.
 */
#include "startup/web_assets.h"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <utility>

namespace korvale {
namespace {

using web_assets_detail::EmbeddedAsset;

constexpr std::string_view kStartPagePath = "/index.html";

std::string_view mime_type_for(std::string_view path) {
  // Matched by case-sensitive suffix, so "LOGO.PNG" gets application/octet-stream.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

const EmbeddedAsset* find_asset(std::string_view path) {
  // A linear scan with exact byte comparison, so "/Index.html" or "/assets/" with a trailing slash
  // will not match.
  for (std::size_t i = 0; i < web_assets_detail::kEmbeddedAssetCount; ++i) {
    if (path == web_assets_detail::kEmbeddedAssets[i].path)
      return &web_assets_detail::kEmbeddedAssets[i];
  }
  return nullptr;
}

}  // namespace

Result<WebAsset> load_web_asset(std::string_view path) {
  // "/assets/app.js?v=2#top" becomes "/assets/app.js".
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos)
    path = path.substr(0, cut);
  std::string wanted;
  // "assets/a.js" becomes "/assets/a.js"; an empty path becomes "/".
  if (!path.starts_with('/')) wanted = "/";
  wanted += path;
  const EmbeddedAsset* asset = find_asset(wanted);
  // The returned path is "/index.html" in this case, so callers can see that the start page was
  // served.
  if (asset == nullptr) asset = find_asset(kStartPagePath);
  if (asset == nullptr) return fail("the start page is not embedded");

  // The buffer is sized exactly. Success requires both a success code and exactly served_size
  // bytes, so a short or failed decode is never returned as content.
  std::string body(asset->served_size, '\0');
  std::size_t decoded_size = body.size();
  BrotliDecoderResult rc = BrotliDecoderDecompress(asset->stored_size, asset->data, &decoded_size,
                                                   reinterpret_cast<std::uint8_t*>(body.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset->served_size) {
    return fail(std::string("failed to decompress ") + asset->path);
  }
  return WebAsset{asset->path, std::string(mime_type_for(asset->path)), std::move(body)};
}

std::string_view web_script_hashes() {
  return web_assets_detail::kScriptHashSources;
}

}  // namespace korvale
