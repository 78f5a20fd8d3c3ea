/*
 * Builds the tileset.json pieces the writers share: box volumes and diagonals from Bounds3, the
 * anchor read from the parameters, and a transform as a flat array of its 16 numbers in stored
 * order.
 */
#include "engine/tiles/tileset_json.h"

#include <algorithm>
#include <cmath>

namespace vaxo::engine {

nlohmann::ordered_json box_volume(const Bounds3 &bounds) {
    auto box = nlohmann::ordered_json::array();
    // Halved before adding, so coordinates near the largest doubles never overflow.
    double centre[3];
    for (int i = 0; i < 3; ++i) box.push_back(centre[i] = bounds.min[i] / 2.0 + bounds.max[i] / 2.0);
    for (int i = 0; i < 3; ++i) {
        // A flat side gets a half-axis of 1e-6. The loop then widens the half-axis one
        // representable step at a time until centre plus and minus half covers both bounds, and it
        // stops if half overflows to infinity.
        double half = std::max(bounds.max[i] / 2.0 - bounds.min[i] / 2.0, 1e-6);
        // Rounded, centre and half may fall a last digit short of the bounds they stand for.
        while (std::isfinite(half) && (centre[i] + half < bounds.max[i] || centre[i] - half > bounds.min[i]))
            half = std::nextafter(half, HUGE_VAL);
        for (int j = 0; j < 3; ++j) box.push_back(i == j ? half : 0.0);
    }
    return {{"box", box}};
}

double diagonal(const Bounds3 &bounds) {
    if (bounds.empty()) return 0.0;
    // The half extents are measured and the result doubled, for the same overflow reason as in the
    // box.
    return 2.0 * std::hypot(bounds.max[0] / 2.0 - bounds.min[0] / 2.0, bounds.max[1] / 2.0 - bounds.min[1] / 2.0,
                            bounds.max[2] / 2.0 - bounds.min[2] / 2.0);
}

Result<std::optional<Anchor>> read_anchor(const Params &params) {
    auto lon = TRY(params.optional_float("anchor_lon", -180.0, 180.0));
    auto lat = TRY(params.optional_float("anchor_lat", -90.0, 90.0));
    auto alt = TRY(params.optional_float("anchor_alt", -20000.0, 1.0e7));
    // anchor_alt alone, without lon or lat, passes and is ignored. With lon and lat but no alt,
    // the altitude is 0 m.
    if (lon.has_value() != lat.has_value())
        return make_error("parameters anchor_lon and anchor_lat must be given together");
    if (!lon) return std::optional<Anchor>{};
    return std::optional<Anchor>{Anchor{*lon, *lat, alt.value_or(0.0)}};
}

nlohmann::ordered_json transform_json(const Matrix4 &m) {
    auto out = nlohmann::ordered_json::array();
    for (double v : m) out.push_back(v);
    return out;
}

}  // namespace vaxo::engine
