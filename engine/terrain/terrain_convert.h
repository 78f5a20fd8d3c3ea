#pragma once
// geotiff -> cesium-terrain: tiles in the geographic tiling scheme (two root tiles), with
// layer.json, for the zoom levels min_zoom..max_zoom: heightmap-1.0 grids (terrain_algorithm ctb)
// or quantized-mesh-1.0 triangulations that keep to an error bound (vcg).

#include "engine/convert.h"

namespace vaxo::engine {

Status convert_terrain(ConversionJob &job);

}  // namespace vaxo::engine
