#pragma once
// Points given in a known coordinate system (src_epsg) are placed on the globe: each point goes to
// ECEF and then into the east-north-up frame at the first point, which becomes the root transform.
// One object per thread; the frame is found once and handed to the others.

#include <memory>
#include <vector>

#include "engine/pointcloud/point.h"
#include "engine/tiles/geodesy.h"

namespace vaxo::engine {

class Georeference {
public:
    static Result<std::unique_ptr<Georeference>> create(int epsg);
    ~Georeference();

    // The frame at a point given in the source system.
    Status set_frame_at(const Point &point);
    void use_frame(const Matrix4 &frame);
    // Into the frame; the first point sets the frame when none is set yet.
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
