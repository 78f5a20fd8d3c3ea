#pragma once
// The tiles of every level, made on several workers at once: each tile depends on the DEM alone, so
// whichever worker makes it, and in whatever order, it comes out as one worker makes it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/result.h"
#include "engine/common/progress.h"
#include "engine/terrain/dem_source.h"
#include "engine/terrain/heightmap_tile.h"

namespace vaxo::engine {

struct TerrainOptions {
    bool adaptive = false;  // vcg: quantized-mesh triangulations; ctb: heightmap grids
    int min_zoom = 0, max_zoom = 0, grid = 65;
    bool gzip = true;
    std::size_t max_triangles = 10000;
    double max_error = 1;  // metres, at max_zoom; twice that each level above
};

// What the tiles were made of, for the report and its warnings.
struct TileTally {
    std::uint64_t tiles = 0, triangles = 0;
    std::uint64_t raised = 0;  // meshes whose error was raised to keep to the triangle cap
    double worst_error = 0;    // the largest error so raised
    std::vector<std::uint64_t> on_dem;  // samples that fell on the DEM, by level
    HeightmapRange range;               // of the heights heightmap tiles were given

    void add(const TileTally &other);
};

// Writes <out>/<z>/<x>/<y>.terrain for every level from min_zoom to max_zoom on up to `workers`
// threads, reporting each tile made to `writing` in order. A failure is that of the first tile,
// in the order one worker would take them, that failed.
Result<TileTally> write_terrain_tiles(const DemSource &dem, const TerrainOptions &options, const std::filesystem::path &out,
                                      unsigned workers, const ProgressSpan &writing);

}  // namespace vaxo::engine
