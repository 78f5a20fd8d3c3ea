#pragma once
// The parts of the engine that need GDAL (vector data, terrain, coordinate systems) are built as a
// module of their own, vaxo-gdal.so beside the program, and loaded only when a run needs them:
// linked into the program, GDAL and the hundred libraries it pulls in would cost every run, model
// conversions too, some 35 MB of memory and a noticeable part of a second at start.

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vaxo::engine {

struct ConversionJob;
class Georeference;
struct SourceCrs;

struct GdalModule {
    std::size_t size;     // sizeof(GdalModule) as the module was built, checked on loading
    const char *version;  // the engine version the module was built with
    Status (*convert_vector)(ConversionJob &job);
    Status (*convert_terrain)(ConversionJob &job);
    Result<std::unique_ptr<Georeference>> (*make_georeference)(const SourceCrs &crs);
    Result<nlohmann::ordered_json> (*probe_vector)(const std::string &path, const std::string &format);
    Result<nlohmann::ordered_json> (*probe_raster)(const std::string &path);
};

// The module, loaded on first use from the folder the program lies in.
Result<const GdalModule *> gdal_module();

}  // namespace vaxo::engine
