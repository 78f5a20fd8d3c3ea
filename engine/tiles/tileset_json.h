#pragma once
// Pieces of tileset.json shared by the model and point-cloud writers.

#include <optional>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "engine/common/params.h"
#include "engine/model/model_import.h"
#include "engine/tiles/geodesy.h"

namespace vaxo::engine {

// An axis-aligned "box" bounding volume (centre and three half-axes); a flat side gets a tiny
// thickness so the volume is never degenerate.
nlohmann::ordered_json box_volume(const Bounds3 &bounds);

double diagonal(const Bounds3 &bounds);

// The anchor parameters of a 3D Tiles output: both anchor_lon and anchor_lat, or neither.
struct Anchor {
    double lon = 0, lat = 0, alt = 0;
};
Result<std::optional<Anchor>> read_anchor(const Params &params);

nlohmann::ordered_json transform_json(const Matrix4 &m);

}  // namespace vaxo::engine
