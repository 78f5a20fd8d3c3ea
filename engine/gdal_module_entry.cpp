// The entry of the GDAL module: the table of what it offers.

#include "engine/gdal_module.h"
#include "engine/pointcloud/georeference.h"
#include "engine/probe/probe_gdal.h"
#include "engine/terrain/terrain_convert.h"
#include "engine/vector/vector_convert.h"

extern "C" __attribute__((visibility("default"))) const vaxo::engine::GdalModule *vaxo_gdal_module() {
    using namespace vaxo::engine;
    static const GdalModule module{sizeof(GdalModule), VAXO_ENGINE_VERSION, convert_vector, convert_terrain,
                                   make_georeference, probe_vector, probe_raster};
    return &module;
}
