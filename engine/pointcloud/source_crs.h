#pragma once
// The coordinate system points are given in, as the request or the input names it: an EPSG code,
// OGC WKT, or GeoTIFF GeoKeys (the three tags as LAS files carry them).

#include <cstdint>
#include <string>
#include <vector>

namespace vaxo::engine {

struct SourceCrs {
    int epsg = 0;
    std::string wkt;
    std::vector<std::uint16_t> geo_keys;  // GeoKeyDirectoryTag
    std::vector<double> geo_doubles;      // GeoDoubleParamsTag
    std::string geo_ascii;                // GeoAsciiParamsTag

    bool empty() const { return epsg == 0 && wkt.empty() && geo_keys.empty(); }
};

}  // namespace vaxo::engine
