/*
 * Serves the generated asset table. find_asset picks the entry for a request path, inflate_asset
 * restores its bytes and asset_content_type gives the header value from the path alone.
 */
#include "config/embedded_assets.h"

#include <zlib.h>

#include "core/paths.h"
#include "core/utf8.h"

namespace vaxo {

const EmbeddedAsset *find_asset(const AssetTable &table, std::string_view path) {
    // The bare root names the page; every other path must match an entry exactly and
    // case-sensitively, scanned linearly.
    if (path == "/")
        path = "/index.html";
    for (size_t i = 0; i < table.count; ++i) {
        if (path == table.items[i].path)
            return &table.items[i];
    }
    return nullptr;
}

Result<std::string> inflate_asset(const EmbeddedAsset &asset) {
    // The buffer is sized to the recorded size. A larger stream makes uncompress fail, and a
    // shorter one is caught by the length check.
    std::string bytes(asset.size, '\0');
    uLongf length = static_cast<uLongf>(asset.size);
    int rc = uncompress(reinterpret_cast<Bytef *>(bytes.data()), &length, asset.data,
                        static_cast<uLong>(asset.compressed_size));
    if (rc != Z_OK || length != asset.size)
        return make_error(std::string("inflate asset ") + asset.path + ": zlib error " + std::to_string(rc));
    return bytes;
}

std::string asset_content_type(std::string_view path) {
    // Lowercased, so "INDEX.HTML" is html; a path without an extension falls through to
    // octet-stream.
    std::string extension = ascii_lower(path_extension(path).value_or(""));
    if (extension == "html" || extension == "htm")
        return "text/html; charset=utf-8";
    if (extension == "js" || extension == "mjs")
        return "text/javascript; charset=utf-8";
    if (extension == "css")
        return "text/css; charset=utf-8";
    if (extension == "txt")
        return "text/plain; charset=utf-8";
    if (extension == "json")
        return "application/json";
    if (extension == "png")
        return "image/png";
    if (extension == "svg")
        return "image/svg+xml";
    if (extension == "ico")
        return "image/x-icon";
    return "application/octet-stream";
}

}  // namespace vaxo
