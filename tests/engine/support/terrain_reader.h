#pragma once
// DEMs written with GDAL for the terrain tests, and terrain tiles read back independently of the
// engine's writers: gzip through zlib, heightmap-1.0 and quantized-mesh-1.0 decoded by their
// published layouts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gdal.h>

namespace engine_test {

namespace fs = std::filesystem;

struct DemSpec {
    int epsg = 4326;
    double geotransform[6] = {0, 1, 0, 0, 0, -1};
    int width = 0, height = 0;
    GDALDataType type = GDT_Float32;
    // The value stored at the centre of a pixel, given the centre's coordinates in the DEM's system.
    std::function<double(double x, double y)> stored;
    std::optional<double> scale, offset, nodata;
    std::vector<std::string> creation_options;
};
fs::path write_dem(const fs::path &path, const DemSpec &spec);

// Longitude/latitude to the DEM system's x/y (EPSG code), for expected heights.
struct LonLatTo {
    explicit LonLatTo(int epsg);
    ~LonLatTo();
    LonLatTo(const LonLatTo &) = delete;
    LonLatTo &operator=(const LonLatTo &) = delete;
    bool operator()(double lon, double lat, double &x, double &y) const;

private:
    void *m_transform = nullptr;
};

std::string gunzip(const std::string &data);

// The samples of a heightmap-1.0 tile (n x n, rows from north to south); empty when the size is wrong.
std::vector<double> heightmap_heights(const std::string &tile, int n);

struct QuantizedMesh {
    double centre[3] = {0, 0, 0};
    float lowest = 0, highest = 0;
    double sphere[4] = {0, 0, 0, 0};
    double horizon[3] = {0, 0, 0};
    std::vector<int> u, v;          // 0..32767, west to east and south to north
    std::vector<double> heights;    // metres
    std::vector<std::uint32_t> triangles;
    std::vector<std::uint32_t> edges[4];  // west, south, east, north
    std::string error;              // empty when the tile is well formed
};
QuantizedMesh read_quantized_mesh(const std::string &bytes);

// The tile file of a cesium-terrain output, gunzipped when it is.
std::string terrain_tile(const fs::path &output, int z, int x, int y);

}  // namespace engine_test
