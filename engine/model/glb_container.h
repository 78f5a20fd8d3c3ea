#pragma once
// The GLB container: a JSON chunk and an optional binary chunk.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vaxo::engine {

// The binary chunk is a view into the bytes the parts were read from.
struct GlbParts {
    nlohmann::ordered_json json;
    std::string_view bin;
};

// Reads the chunks; the JSON chunk must parse, and every text in it be UTF-8.
Result<GlbParts> read_glb(std::string_view bytes);
// The header and chunk lengths of a GLB file checked against the file's size before any reader
// trusts them: a reader allocates what a chunk claims before it finds the file shorter. A file
// that does not begin like a GLB passes unchecked.
Status check_glb_layout(const std::filesystem::path &path);

std::string write_glb(const nlohmann::ordered_json &json, std::string_view bin);

// A .gltf document and its one buffer file: the GLB's buffer gets the relative uri bin_name.
Result<GlbParts> split_glb(std::string_view glb_bytes, const std::string &bin_name);

}  // namespace vaxo::engine
