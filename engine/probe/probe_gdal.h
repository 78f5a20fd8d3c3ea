#pragma once
// What GDAL can tell of a vector or raster input, for "probe" (part of the GDAL module).

#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vaxo::engine {

Result<nlohmann::ordered_json> probe_vector(const std::string &path, const std::string &format);
Result<nlohmann::ordered_json> probe_raster(const std::string &path);

}  // namespace vaxo::engine
