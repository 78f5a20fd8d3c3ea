#include "engine/pointcloud/draco_points.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/model/draco_encoding.h"

namespace vaxo::engine {

namespace {

// Draco rounds each position to the nearest line of its grid; on its own it puts the grid's origin
// at the points' minimum with steps of 1/16383 of their largest extent, so on the other axes the
// highest point may round up past itself, out of the tile's box, by up to half a step. Here the
// step s and, on each axis, the grid's place are chosen so that the lowest and the highest point
// each round to a line between them: with n whole steps within the extent E and d = E - n s left
// over, the lines are set d / 2 in from either end, and a point at an end lies (s - d) / 2 short of
// rounding outwards. s is the largest extent over t steps, t taken in quarters from the most Draco
// has down to half of them, the first for which that margin is a tenth of a step on every axis
// (room for float rounding); a point then moves by at most one step of Draco's own grid. None
// when no such step is found.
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
    // One step is kept below the lowest line, so no point rounds below the grid's first value.
    for (double t = most - 1; t > most / 2.0; t -= 0.25) {
        const double step = largest / t;
        double left_over[3];
        bool margin = true;
        for (int a = 0; a < 3 && margin; ++a) {
            const double steps = extent[a] / step;
            left_over[a] = (steps - std::floor(steps)) * step;
            margin = left_over[a] <= 0.8 * step;
        }
        if (!margin) continue;
        for (int a = 0; a < 3; ++a) grid.origin[a] = static_cast<float>(double(low[a]) + left_over[a] / 2 - step);
        grid.range = static_cast<float>(step * most);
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
