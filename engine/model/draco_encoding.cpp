/*
 * Builds Draco geometry from packed per-point arrays and encodes it into a byte stream. Call
 * add_draco_attribute once for each attribute, on geometry whose point count is already set, and
 * then call draco_stream. An explicit PositionGrid quantizes positions against a caller-chosen
 * origin and range instead of their own extent.
 */
#include "engine/model/draco_encoding.h"

#include <draco/compression/encode.h>
#include <draco/mesh/mesh.h>

namespace vaxo::engine {

int add_draco_attribute(draco::PointCloud &geometry, draco::GeometryAttribute::Type type, draco::DataType data_type,
                        int components, bool normalized, const void *values, std::uint32_t points) {
    draco::GeometryAttribute attribute;
    // Bytes per point value. For example, three DT_FLOAT32 components give 4 × 3 = 12, which is
    // also the stride passed to Init.
    const auto value_bytes = static_cast<std::int64_t>(draco::DataTypeLength(data_type) * components);
    attribute.Init(type, nullptr, static_cast<std::uint8_t>(components), data_type, normalized, value_bytes, 0);
    const int id = geometry.AddAttribute(attribute, true, points);
    if (id < 0) return id;
    // Setting the unique id equal to the index lets the caller use the returned number in an
    // extension's attribute map.
    geometry.attribute(id)->set_unique_id(static_cast<std::uint32_t>(id));
    // Copies value_bytes × points bytes, so `values` must hold at least that many.
    geometry.attribute(id)->buffer()->Write(0, values, static_cast<std::size_t>(value_bytes) * points);
    return id;
}

Result<std::string> draco_stream(const draco::PointCloud &geometry, const PositionGrid *grid) {
    draco::Encoder encoder;
    // Speed 3 of 0 (smallest) to 10 (fastest) is compression level 7.
    encoder.SetSpeedOptions(3, 3);
    if (grid) encoder.SetAttributeExplicitQuantization(draco::GeometryAttribute::POSITION, kPositionBits, 3, grid->origin, grid->range);
    else encoder.SetAttributeQuantization(draco::GeometryAttribute::POSITION, kPositionBits);
    encoder.SetAttributeQuantization(draco::GeometryAttribute::TEX_COORD, 12);
    encoder.SetAttributeQuantization(draco::GeometryAttribute::NORMAL, 10);
    encoder.SetAttributeQuantization(draco::GeometryAttribute::COLOR, 8);
    draco::EncoderBuffer encoded;
    const auto *mesh = dynamic_cast<const draco::Mesh *>(&geometry);
    // A draco::Mesh is encoded with its faces; any other PointCloud is encoded as points only.
    const draco::Status status = mesh ? encoder.EncodeMeshToBuffer(*mesh, &encoded) : encoder.EncodePointCloudToBuffer(geometry, &encoded);
    if (!status.ok()) return make_error(std::string("Draco compression failed: ") + status.error_msg());
    return std::string(encoded.data(), encoded.size());
}

}  // namespace vaxo::engine
