#pragma once
// A GLB's triangle meshes compressed with Draco (glTF's KHR_draco_mesh_compression): each
// primitive's vertices and indices become one Draco stream in a buffer view of its own, its
// accessors keep their type and their counts and bounds as a reader decodes them, and the buffer is
// packed again without what no longer has a user. Primitives Draco cannot hold as they are (lines,
// points, morph targets, data another primitive shares, geometry it fails to encode) stay as they
// were, with a warning.

#include <string>
#include <vector>

#include "engine/model/glb_container.h"

namespace vaxo::engine {

// Precision as draco_encoding.h gives it.
std::string draco_compressed_glb(const GlbParts &glb, std::vector<std::string> &warnings);

}  // namespace vaxo::engine
