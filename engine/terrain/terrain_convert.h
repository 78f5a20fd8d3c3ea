#pragma once
// geotiff -> cesium-terrain: heightmap-1.0 tiles in the geographic tiling scheme (two root tiles),
// with layer.json, for the zoom levels min_zoom..max_zoom.

#include <string>

#include <gdal.h>

#include "engine/convert.h"

namespace vaxo::engine {

Status convert_terrain(ConversionJob &job);

// Opens a GeoTIFF for reading (no other raster driver); null when it cannot.
GDALDatasetH open_geotiff(const std::string &path);

}  // namespace vaxo::engine
