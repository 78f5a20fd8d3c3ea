#pragma once
// The GLB container: a JSON chunk and an optional binary chunk.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vaxo::engine {

struct GlbParts {
    nlohmann::ordered_json json;
    std::string bin;
};

Result<GlbParts> read_glb(std::string_view bytes);
std::string write_glb(const nlohmann::ordered_json &json, std::string_view bin);

// A .gltf document and its one buffer file: the GLB's buffer gets the relative uri bin_name.
Result<GlbParts> split_glb(std::string_view glb_bytes, const std::string &bin_name);

}  // namespace vaxo::engine
