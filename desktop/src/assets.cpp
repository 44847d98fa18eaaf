/*
 * Looks up a page's file in the table of embedded, Brotli-compressed assets and returns it
 * unpacked, with a content type chosen from its extension.
 */
#include "desktop/src/assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace vandrel::desktop {

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot counts only after the last slash: "/a.b/file" has no extension and gets the fallback
  // type, while "/app.min.js" is looked up as ".js".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [suffix, type] : types)
      if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

std::optional<Asset> findAsset(std::string_view path) {
  // Cut before the test for an empty path, so "/?x=1" also leads to the index page.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    const EmbeddedAsset& entry = kEmbeddedAssets[i];
    if (path != entry.path) continue;
    Asset asset;
    asset.bytes.resize(entry.originalSize);
    // Goes in as the room available and comes out as the bytes written; a size other than the
    // recorded one counts as not found.
    std::size_t decoded = entry.originalSize;
    auto* out = reinterpret_cast<std::uint8_t*>(asset.bytes.data());
    if (BrotliDecoderDecompress(entry.size, entry.data, &decoded, out) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != entry.originalSize)
      return std::nullopt;
    asset.contentType = contentTypeFor(path);
    return asset;
  }
  return std::nullopt;
}

}  // namespace vandrel::desktop
