#pragma once
// GeoTIFF GeoKeys (as LAS files carry them) read by GDAL's own GeoTIFF reader: the three tags are
// put into a one-pixel TIFF in memory, whose coordinate system GDAL then reports.

#include <ogr_srs_api.h>

#include "engine/pointcloud/source_crs.h"

namespace vaxo::engine {

// A new reference the caller destroys, or null when GDAL finds no coordinate system in the keys.
OGRSpatialReferenceH srs_from_geokeys(const SourceCrs &crs);

}  // namespace vaxo::engine
