#include "engine/pointcloud/draco_points.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/model/draco_encoding.h"

namespace vaxo::engine {

namespace {

// Draco rounds each position to the nearest step of its grid, and on its own puts the grid's
// origin at the points' minimum with steps of 1/16383 of their largest extent: on the other axes
// the highest point may round up past itself, out of the tile's box, by up to half a step. Here the
// step is the largest extent over a whole number k of steps, chosen so that on every axis the
// highest point lies less than half a step above a grid line (with room for float rounding): no
// point then rounds beyond the highest one. k stays above half the most steps Draco has, so a
// point moves by at most one step of the default grid. None when no such k is found.
std::optional<PositionGrid> grid_within(std::span<const float> xyz) {
    float low[3], high[3];
    for (int a = 0; a < 3; ++a) low[a] = high[a] = xyz[a];
    for (std::size_t i = 0; i < xyz.size(); i += 3)
        for (int a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], xyz[i + a]);
            high[a] = std::max(high[a], xyz[i + a]);
        }
    double extent[3], largest = 0;
    for (int a = 0; a < 3; ++a) largest = std::max(largest, extent[a] = double(high[a]) - double(low[a]));
    PositionGrid grid;
    std::copy(low, low + 3, grid.origin);
    if (!(largest > 0) || !std::isfinite(largest)) return grid;  // one spot: every point is the origin
    constexpr int most = (1 << kPositionBits) - 1;
    for (int k = most; k > most / 2; --k) {
        bool below_half = true;
        for (int a = 0; a < 3 && below_half; ++a) {
            const double steps = k * (extent[a] / largest);
            below_half = steps - std::floor(steps) < 0.45;
        }
        if (!below_half) continue;
        grid.range = static_cast<float>(largest * most / k);
        return grid;
    }
    return std::nullopt;
}

}  // namespace

Result<DracoPoints> draco_points(std::span<const float> xyz, std::span<const std::uint8_t> rgb) {
    const auto points = static_cast<std::uint32_t>(xyz.size() / 3);
    draco::PointCloud cloud;
    cloud.set_num_points(points);
    DracoPoints out;
    if (points == 0) return out;
    const std::optional<PositionGrid> grid = grid_within(xyz);
    if (!grid) return out;
    out.position_id = add_draco_attribute(cloud, draco::GeometryAttribute::POSITION, draco::DT_FLOAT32, 3, false, xyz.data(), points);
    if (!rgb.empty()) out.rgb_id = add_draco_attribute(cloud, draco::GeometryAttribute::COLOR, draco::DT_UINT8, 3, true, rgb.data(), points);
    if (out.position_id < 0 || (!rgb.empty() && out.rgb_id < 0)) return make_error("cannot compress points with Draco");
    out.stream = TRY(draco_stream(cloud, &*grid));
    return out;
}

}  // namespace vaxo::engine
