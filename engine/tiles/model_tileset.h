#pragma once
// glb, gltf, obj, fbx -> 3D Tiles: a tileset.json and the model as GLB content, optionally placed
// on the globe at anchor_lon/anchor_lat/anchor_alt.

#include "engine/convert.h"
#include "engine/model/model_import.h"

namespace vaxo::engine {

Status convert_model_to_tiles(ConversionJob &job);

// glTF is y-up, 3D Tiles z-up: (x, y, z) -> (x, -z, y).
Bounds3 gltf_to_tiles_frame(const Bounds3 &gltf_bounds);

}  // namespace vaxo::engine
