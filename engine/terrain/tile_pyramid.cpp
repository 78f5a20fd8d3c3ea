/*
 * Maps geographic bounds onto the tile columns and rows of each level, and back out as layer.json
 * rectangles. tile_range gives a TileRange whose end_x may run past the level's last column for an
 * area across the antimeridian. contains, count and available each read that unwrapped form, with
 * the columns past the end standing for columns from 0 on.
 */
#include "engine/terrain/tile_pyramid.h"

#include <algorithm>
#include <cmath>

namespace vaxo::engine {

// Level 0 tiles span 180 degrees and each level halves that: zoom 2 gives 45 degrees.
double tile_size_degrees(int zoom) { return 180.0 / std::ldexp(1.0, zoom); }

bool TileRange::contains(int x, int y) const {
    if (empty() || y < start_y || y > end_y) return false;
    // A column before start_x may still match once shifted by a full turn: with 8 columns and a
    // range of 6..9, x = 1 becomes 9, which is inside.
    return (x >= start_x && x <= end_x) || (x + columns() >= start_x && x + columns() <= end_x);
}

std::uint64_t TileRange::count() const {
    return empty() ? 0 : static_cast<std::uint64_t>(end_x - start_x + 1) * static_cast<std::uint64_t>(end_y - start_y + 1);
}

nlohmann::ordered_json TileRange::available() const {
    const auto rectangle = [&](int x0, int x1) {
        return nlohmann::ordered_json{{"startX", x0}, {"startY", start_y}, {"endX", x1}, {"endY", end_y}};
    };
    // With end_x inside the level there is one rectangle. Otherwise the range is split into the
    // part up to the last column and the part that wrapped: 6..9 of 8 columns gives 6..7 and 0..1.
    if (end_x < columns()) return nlohmann::ordered_json::array({rectangle(start_x, end_x)});
    return nlohmann::ordered_json::array({rectangle(start_x, columns() - 1), rectangle(0, end_x - columns())});
}

TileRange tile_range(const GeoBounds &b, int zoom) {
    const double size = tile_size_degrees(zoom);
    TileRange r;
    r.zoom = zoom;
    const int columns = r.columns(), rows = 1 << zoom;
    // A bound that falls exactly on a tile edge does not reach into the next tile.
    const double eps = size * 1e-9;
    // Rows are 1 << zoom, half the columns, and are clamped so latitudes at or past the poles stay
    // in the level.
    const auto row = [&](double lat) { return std::clamp(static_cast<int>(std::floor((lat + 90) / size)), 0, rows - 1); };
    r.start_y = row(b.south);
    // At zoom 2 a north bound of exactly 45 degrees gives (45 + 90) / 45 = 3, but less eps it
    // gives row 2.
    r.end_y = row(b.north - eps);
    r.start_x = std::clamp(static_cast<int>(std::floor((b.west + 180) / size)), 0, columns - 1);
    // The east column is not clamped to the level's columns, so an east bound past 180 degrees
    // gives a column beyond the last.
    r.end_x = static_cast<int>(std::floor((b.east - eps + 180) / size));
    // Round the whole globe at most once.
    r.end_x = std::clamp(r.end_x, r.start_x, r.start_x + columns - 1);
    return r;
}

int level_for(double resolution_degrees, int grid) {
    // Samples at level z lie a tile side over grid - 1 apart: with grid 65, level 0 spaces them
    // 180 / 64 = 2.8125 degrees. If no level up to kMaxTerrainZoom is fine enough, kMaxTerrainZoom
    // is returned.
    for (int z = 0; z < kMaxTerrainZoom; ++z)
        if (tile_size_degrees(z) / (grid - 1) <= resolution_degrees) return z;
    return kMaxTerrainZoom;
}

}  // namespace vaxo::engine
