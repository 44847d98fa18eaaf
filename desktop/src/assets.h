// The asset table: the web build's files, Brotli-compressed at build time into a generated
// source, decompressed when the web view asks for one.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "desktop/src/platform.h"

namespace vandrel::desktop {

// One entry of the generated table (assets_data.cpp).
struct EmbeddedAsset {
  const char* path;             // "/index.html"
  const unsigned char* data;    // Brotli stream
  std::size_t size;             // compressed size
  std::size_t originalSize;     // size after decompression
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
// The window icon: 32 x 32 pixels, RGBA, row by row.
extern const unsigned char kWindowIconRgba[32 * 32 * 4];

// The content type an asset is answered with, chosen by the extension of its path.
std::string_view contentTypeFor(std::string_view path);

// The decompressed asset for a request path; "/" means "/index.html". Query and fragment are
// ignored. Nothing when there is no such asset or its data does not decompress.
std::optional<Asset> findAsset(std::string_view path);

}  // namespace vandrel::desktop
