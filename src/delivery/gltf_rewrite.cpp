/*
 * Points an exported glTF's buffer links at the exported buffer after renaming. Both paths give a
 * <stem>.bin name, every file uri naming the staged one gets the exported one, and the document is
 * written back only when a uri changed.
 */
#include "delivery/gltf_rewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/json.h"
#include "core/json_bom.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

std::optional<std::string> buffer_name(const std::string &gltf_path) {
    auto name = file_name(gltf_path);
    if (!name)
        return std::nullopt;
    return with_extension(*name, "bin");
}
}  // namespace

Status rewrite_gltf_buffer_uri_at(int dir, const std::string &document, const std::string &exported_gltf,
                                  const std::string &staged_gltf) {
    auto exported_buffer = buffer_name(exported_gltf);
    auto staged_buffer = buffer_name(staged_gltf);
    // Equal names, e.g. both paths ending in model.gltf, leave nothing to rewrite, and so does a
    // path with no file name.
    if (!exported_buffer || !staged_buffer || *exported_buffer == *staged_buffer)
        return {};
    auto text = read_file_at(dir, document);
    if (!text)
        return in_context("read exported glTF " + lossy_utf8(exported_gltf) + ": ", text.failure());
    auto parsed = try_parse_json(without_utf8_bom(*text));  // glTF lets readers ignore a byte-order mark
    // A document that is not a JSON object is left as it is rather than failing the export.
    if (!parsed || !parsed->is_object())
        return {};
    auto buffers = parsed->find("buffers");
    if (buffers == parsed->end() || !buffers->is_array() || buffers->empty())
        return {};
    bool replaced = false;
    for (Json &buffer : *buffers) {
        if (!buffer.is_object())
            continue;
        auto uri = buffer.find("uri");
        if (uri == buffer.end() || !uri->is_string())
            continue;
        const std::string &value = uri->get_ref<const std::string &>();
        // Embedded data: URIs carry their bytes inline and name no file.
        if (value.rfind("data:", 0) == 0)
            continue;
        // Only the file name is compared, so a uri such as sub/a.bin that matches staged a.bin is
        // replaced whole by the bare exported name.
        auto name = file_name(value);
        if (name && *name == *staged_buffer) {
            *uri = *exported_buffer;
            replaced = true;
        }
    }
    if (!replaced)
        return {};
    std::string pretty;
    try {
        // Strict handling throws on invalid UTF-8 in a string rather than replacing it, so such a
        // document fails here instead of being written altered.
        pretty = parsed->dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception &error) {
        return make_error(std::string("serialize exported glTF: ") + error.what());
    }
    if (auto written = overwrite_file_at(dir, document, pretty, true); written.is_error())
        return in_context("update exported glTF " + lossy_utf8(exported_gltf) + ": ", written.failure());
    return {};
}

Status rewrite_gltf_buffer_uri(const std::string &exported_gltf, const std::string &staged_gltf) {
    return rewrite_gltf_buffer_uri_at(AT_FDCWD, exported_gltf, exported_gltf, staged_gltf);
}

}  // namespace vaxo
