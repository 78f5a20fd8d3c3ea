#include "engine/pointcloud/draco_points.h"

#include "engine/model/draco_encoding.h"

namespace vaxo::engine {

Result<DracoPoints> draco_points(std::span<const float> xyz, std::span<const std::uint8_t> rgb) {
    const auto points = static_cast<std::uint32_t>(xyz.size() / 3);
    draco::PointCloud cloud;
    cloud.set_num_points(points);
    DracoPoints out;
    out.position_id = add_draco_attribute(cloud, draco::GeometryAttribute::POSITION, draco::DT_FLOAT32, 3, false, xyz.data(), points);
    if (!rgb.empty()) out.rgb_id = add_draco_attribute(cloud, draco::GeometryAttribute::COLOR, draco::DT_UINT8, 3, true, rgb.data(), points);
    if (out.position_id < 0 || (!rgb.empty() && out.rgb_id < 0)) return make_error("cannot compress points with Draco");
    out.stream = TRY(draco_stream(cloud));
    return out;
}

}  // namespace vaxo::engine
