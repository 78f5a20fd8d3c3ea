#pragma once
// Points given in a known coordinate system (src_epsg) are placed on the globe: each point goes to
// ECEF and then into the east-north-up frame at the first point, which becomes the root transform.

#include <memory>
#include <vector>

#include "engine/pointcloud/point.h"
#include "engine/tiles/geodesy.h"

namespace vaxo::engine {

class Georeference {
public:
    static Result<std::unique_ptr<Georeference>> create(int epsg);
    ~Georeference();

    Status apply(std::vector<Point> &points);
    const Matrix4 &root_transform() const { return m_frame; }

private:
    Georeference() = default;
    void *m_to_ecef = nullptr;       // OGRCoordinateTransformationH
    void *m_to_geodetic = nullptr;   // OGRCoordinateTransformationH
    bool m_have_frame = false;
    Matrix4 m_frame{};
    std::vector<double> m_x, m_y, m_z;
};

}  // namespace vaxo::engine
