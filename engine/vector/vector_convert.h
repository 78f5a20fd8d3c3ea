#pragma once
// Vector data through GDAL: geojson, shp, kml, kmz, filegdb and csv with coordinate columns in;
// geojson, shp (with shx, dbf, prj, cpg), kml and kmz out.

#include <string>
#include <vector>

#include <gdal.h>

#include "core/result.h"
#include "engine/convert.h"

namespace vaxo::engine {

Status convert_vector(ConversionJob &job);

// Opens a vector input the way the conversion does (drivers and CSV coordinate columns by format):
// null when GDAL cannot, an error when the input is refused before.
Result<GDALDatasetH> open_vector_input(const std::string &path, const std::string &format, bool latin1_shapefile = false);

}  // namespace vaxo::engine
