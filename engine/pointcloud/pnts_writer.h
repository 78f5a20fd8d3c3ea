#pragma once
// Point cloud tile content (.pnts): float positions relative to RTC_CENTER, optional RGB. The
// positions are written less `origin` (where the tileset puts the points' own origin elsewhere);
// with `draco`, positions and colours as one Draco stream (3DTILES_draco_point_compression)
// wherever that is shorter than the positions alone.

#include <filesystem>
#include <span>

#include "engine/model/model_import.h"
#include "engine/pointcloud/point.h"
#include "engine/tiles/geodesy.h"

namespace vaxo::engine {

struct PntsColor {
    bool present = false;
    int shift = 0;  // 8 when the input holds 16-bit colour values
};

Status write_pnts(const std::filesystem::path &path, std::span<const Point> points, const Bounds3 &bounds,
                  PntsColor color, const Vec3 &origin = {}, bool draco = false);

// Same, streaming the points [first, first + count) from a spill file (read twice, never held whole
// unless they are compressed, which takes them all at once).
Status write_pnts_from_spill(const std::filesystem::path &path, const std::filesystem::path &spill,
                             std::uint64_t first, std::uint64_t count, const Bounds3 &bounds, PntsColor color,
                             const Vec3 &origin = {}, bool draco = false);

}  // namespace vaxo::engine
