#pragma once
// The GLB container: a JSON chunk and an optional binary chunk.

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
std::string write_glb(const nlohmann::ordered_json &json, std::string_view bin);

// A .gltf document and its one buffer file: the GLB's buffer gets the relative uri bin_name.
Result<GlbParts> split_glb(std::string_view glb_bytes, const std::string &bin_name);

}  // namespace vaxo::engine
