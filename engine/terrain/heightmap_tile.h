#pragma once
// Terrain tiles in Cesium's heightmap-1.0 format: n x n heights as 16-bit (h + 1000) * 5, so
// -1000 to 12107 m in fifths of a metre, rows from north to south, then the child mask and the
// water mask.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vaxo::engine {

constexpr double kHeightmapLowest = -1000.0, kHeightmapHighest = 12107.0;

// The heights the tiles were given, and those beyond what they can hold (written as the nearest
// height they can).
struct HeightmapRange {
    std::uint64_t samples = 0, beyond = 0;
    double lowest = std::numeric_limits<double>::infinity(), highest = -std::numeric_limits<double>::infinity();
};

// NaN heights (no DEM there) are written as 0 m. Child mask: southwest 1, southeast 2, northwest 4,
// northeast 8.
std::string heightmap_tile(const std::vector<double> &heights, int n, std::uint8_t children, HeightmapRange &range);

}  // namespace vaxo::engine
