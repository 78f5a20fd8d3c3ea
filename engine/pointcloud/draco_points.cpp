#include "engine/pointcloud/draco_points.h"

#include <draco/compression/encode.h>
#include <draco/point_cloud/point_cloud.h>

#include "engine/model/draco_settings.h"

namespace vaxo::engine {

namespace {

int add_attribute(draco::PointCloud &cloud, draco::GeometryAttribute::Type type, draco::DataType data_type, bool normalized,
                  const void *values, std::size_t bytes, std::uint32_t points) {
    draco::GeometryAttribute attribute;
    const std::size_t component = draco::DataTypeLength(data_type);
    attribute.Init(type, nullptr, 3, data_type, normalized, static_cast<std::int64_t>(component * 3), 0);
    const int id = cloud.AddAttribute(attribute, true, points);
    if (id < 0) return id;
    cloud.attribute(id)->set_unique_id(static_cast<std::uint32_t>(id));
    cloud.attribute(id)->buffer()->Write(0, values, bytes);
    return id;
}

}  // namespace

Result<DracoPoints> draco_points(std::span<const float> xyz, std::span<const std::uint8_t> rgb) {
    const auto points = static_cast<std::uint32_t>(xyz.size() / 3);
    draco::PointCloud cloud;
    cloud.set_num_points(points);
    DracoPoints out;
    out.position_id = add_attribute(cloud, draco::GeometryAttribute::POSITION, draco::DT_FLOAT32, false, xyz.data(), xyz.size_bytes(), points);
    if (!rgb.empty())
        out.rgb_id = add_attribute(cloud, draco::GeometryAttribute::COLOR, draco::DT_UINT8, true, rgb.data(), rgb.size_bytes(), points);
    if (out.position_id < 0 || (!rgb.empty() && out.rgb_id < 0)) return make_error("cannot compress points with Draco");
    draco::Encoder encoder;
    configure_draco_encoder(encoder);
    draco::EncoderBuffer encoded;
    const draco::Status status = encoder.EncodePointCloudToBuffer(cloud, &encoded);
    if (!status.ok()) return make_error(std::string("Draco compression of points failed: ") + status.error_msg());
    out.stream.assign(encoded.data(), encoded.size());
    return out;
}

}  // namespace vaxo::engine
