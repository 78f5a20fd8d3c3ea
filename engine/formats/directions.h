#pragma once
// The conversion directions this engine really performs, and which converter handles each.
// The manifest lists exactly these, so the page and the agent offer nothing that cannot run.

#include <string_view>
#include <vector>

namespace vaxo::engine {

enum class Route {
    Model,       // Assimp import, glb or gltf written
    ModelTiles,  // Assimp import, 3D Tiles written by our own writer
    PointTiles,  // csv or las point cloud, octree of pnts tiles
    Vector,      // GDAL vector translation
    Terrain,     // geotiff heightmap tiles
};

struct Direction {
    std::string_view source;
    std::string_view target;
    Route route;
    std::string_view validation;  // the test that exercises it
};

const std::vector<Direction> &directions();
const Direction *find_direction(std::string_view source, std::string_view target);

}  // namespace vaxo::engine
