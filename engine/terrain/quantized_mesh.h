#pragma once
// Terrain tiles in Cesium's quantized-mesh-1.0 format: a header placing the tile (its centre, height
// range, bounding sphere and horizon occlusion point), the vertices as zig-zag delta coded 15-bit
// u, v and height, the triangles as high-water-mark coded indices, and the vertices of each edge
// (Cesium hangs its skirts from them).

#include <string>
#include <vector>

#include "engine/terrain/adaptive_tin.h"

namespace vaxo::engine {

// The tile's area: [west, west + size] x [south, south + size] in degrees. `heights` are the grid's
// (n x n, rows from north to south) that the mesh's vertices index, every one a number.
std::string quantized_mesh_tile(const TinMesh &mesh, const std::vector<double> &heights, int n, double west, double south,
                                double size);

}  // namespace vaxo::engine
