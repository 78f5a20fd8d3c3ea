#pragma once
// Points given in a known coordinate system (src_epsg, or the one a LAS file names) are placed on the globe: each point goes to
// ECEF and then into the east-north-up frame at the first point, which becomes the root transform.
// One object per thread; the frame is found once and handed to the others. The transformation is
// GDAL's, made by the GDAL module (make_georeference).

#include <memory>
#include <string>
#include <vector>

#include "engine/pointcloud/point.h"
#include "engine/pointcloud/source_crs.h"
#include "engine/tiles/geodesy.h"

namespace vaxo::engine {

class Georeference {
public:
    virtual ~Georeference() = default;
    // The frame at a point given in the source system.
    virtual Status set_frame_at(const Point &point) = 0;
    virtual void use_frame(const Matrix4 &frame) = 0;
    // Into the frame; the first point sets the frame when none is set yet.
    virtual Status apply(std::vector<Point> &points) = 0;
    virtual const Matrix4 &root_transform() const = 0;
    // The source system's name and "AUTHORITY:CODE" (empty when it has none).
    virtual const std::string &crs_name() const = 0;
    virtual const std::string &crs_id() const = 0;
    // What the placement could not honour (a vertical datum out of reach); empty when none.
    virtual const std::string &warning() const = 0;
};

// The transformation from the source system (part of the GDAL module).
Result<std::unique_ptr<Georeference>> make_georeference(const SourceCrs &crs);

}  // namespace vaxo::engine
