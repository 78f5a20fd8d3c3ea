#pragma once
// The geographic tiling scheme of Cesium terrain: two root tiles, each level halving the tiles'
// side, x counted east from -180, y north from -90 (TMS). An area across the antimeridian takes
// the columns up to the east end and on from column 0.

#include <vector>

#include <nlohmann/json.hpp>

#include "engine/terrain/dem_source.h"

namespace vaxo::engine {

constexpr int kMaxTerrainZoom = 18;

double tile_size_degrees(int zoom);

// The tiles of one level an area touches; end_x may lie beyond the level's last column, where the
// columns go on from 0.
struct TileRange {
    int zoom = 0, start_x = 0, start_y = 0, end_x = -1, end_y = -1;

    int columns() const { return 2 << zoom; }
    bool empty() const { return end_x < start_x || end_y < start_y; }
    bool contains(int x, int y) const;
    // Column x of the range (start_x <= x <= end_x) as a column of the level.
    int wrapped(int x) const { return x % columns(); }
    std::uint64_t count() const;
    // The "available" entry of layer.json: one rectangle, or two across the antimeridian.
    nlohmann::ordered_json available() const;
};

TileRange tile_range(const GeoBounds &bounds, int zoom);

// The first level whose samples (grid to a tile side) lie no further apart than the DEM's pixels:
// the level that holds all the DEM has to give.
int level_for(double resolution_degrees, int grid);

}  // namespace vaxo::engine
