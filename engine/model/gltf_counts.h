#pragma once
// What a written glTF document holds, counted from the document itself, so the report states what
// the output contains rather than what was read.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "engine/common/report.h"

namespace vaxo::engine {

struct GltfCounts {
    std::uint64_t meshes = 0, vertices = 0, faces = 0, materials = 0, textures = 0;
};

// Vertices are the positions of every primitive, faces the triangles, lines or points its indices
// (or positions) make; textures are the images. A primitive naming an accessor that is not there
// is an error.
Result<GltfCounts> count_gltf(const nlohmann::ordered_json &document);

void add_model_counts(ConversionReport &report, const GltfCounts &counts);

}  // namespace vaxo::engine
