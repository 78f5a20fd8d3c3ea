#pragma once
// The page assets carried in the executable, compressed, keyed by URL path.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vaxo {

struct EmbeddedAsset {
    const char *path;  // "/index.html"
    const unsigned char *data;  // zlib stream
    size_t compressed_size;
    size_t size;
};

struct AssetTable {
    const EmbeddedAsset *items = nullptr;
    size_t count = 0;
};

// The eight paths of the table, in table order.
inline constexpr const char *kAssetPaths[] = {
    "/index.html",
    "/desktop-adapter.js",
    "/preview/index.html",
    "/assets/preview-Cw2Tu1wz.js",
    "/vendor/litegraph.min.js",
    "/vendor/litegraph.css",
    "/vendor/LICENSE-litegraph.txt",
    "/favicon.png",
};

// Generated at build time from the built page (the application and the test host link it).
AssetTable embedded_asset_table();

// The asset for a request path ("/" names the page); none for any other path.
const EmbeddedAsset *find_asset(const AssetTable &table, std::string_view path);
Result<std::string> inflate_asset(const EmbeddedAsset &asset);
// Content-Type by extension.
std::string asset_content_type(std::string_view path);

}  // namespace vaxo
