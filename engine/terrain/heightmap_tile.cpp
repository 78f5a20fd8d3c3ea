/*
 * Packs an n x n grid of heights into a heightmap tile and adds each real height to the caller's
 * running range. Each height is stored as a little-endian 16-bit value of (h + 1000) * 5, clamped
 * to the 16-bit range, and the grid is followed by the child mask byte and a zero water mask byte.
 */
#include "engine/terrain/heightmap_tile.h"

#include <algorithm>
#include <cmath>

namespace vaxo::engine {

std::string heightmap_tile(const std::vector<double> &heights, int n, std::uint8_t children, HeightmapRange &range) {
    std::string bytes(static_cast<std::size_t>(n) * n * 2 + 2, '\0');
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) * n; ++i) {
        double h = heights[i];
        if (std::isnan(h)) {
            h = 0;
        } else {
            ++range.samples;
            range.lowest = std::min(range.lowest, h);
            range.highest = std::max(range.highest, h);
            if (h < kHeightmapLowest || h > kHeightmapHighest) ++range.beyond;
        }
        // Examples: 100 m gives 1100 * 5 = 5500, and -1200 m gives -1000, which clamps to 0 and
        // reads back as -1000 m.
        const auto encoded = static_cast<std::uint16_t>(std::clamp(std::lround((h + 1000.0) * 5.0), 0L, 65535L));
        bytes[i * 2] = static_cast<char>(encoded & 0xFF);
        bytes[i * 2 + 1] = static_cast<char>(encoded >> 8);
    }
    bytes[bytes.size() - 2] = static_cast<char>(children);
    bytes[bytes.size() - 1] = 0;  // water mask: all land
    return bytes;
}

}  // namespace vaxo::engine
