#pragma once
// Draco streams as the engine writes them, one setting for model and point contents alike:
// positions to 1/16384 of their extent, texture coordinates to 1/4096, normals to 10 bits,
// colours to 8, anything else exactly; encoded at Draco's level 7 of 10, its tools' default
// balance of size and time.

#include <cstdint>
#include <string>

#include <draco/attributes/geometry_attribute.h>
#include <draco/point_cloud/point_cloud.h>

#include "core/result.h"

namespace vaxo::engine {

// Adds an attribute with one value per point, `values` packed one after another, its unique id
// its index; answers the index, or -1.
int add_draco_attribute(draco::PointCloud &geometry, draco::GeometryAttribute::Type type, draco::DataType data_type,
                        int components, bool normalized, const void *values, std::uint32_t points);

// Positions quantized on a grid of the caller's choosing: steps of range / 16383 from origin, the
// values lying within origin .. origin + range. Without one, Draco spans the positions' own largest
// extent from their minimum.
struct PositionGrid {
    float origin[3] = {0, 0, 0};
    float range = 1;
};
constexpr int kPositionBits = 14;

// The stream of a mesh (when `geometry` is a draco::Mesh) or of a point cloud.
Result<std::string> draco_stream(const draco::PointCloud &geometry, const PositionGrid *grid = nullptr);

}  // namespace vaxo::engine
