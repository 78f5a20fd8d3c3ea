#pragma once
// Small inputs the tests make themselves: a textured model, vector layers in every input format,
// point clouds as csv and LAS.

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace engine_test {

namespace fs = std::filesystem;

// A box from (1,2,3) to (3,5,7) in OBJ (y-up) coordinates, textured with a 4x4 PNG beside it.
struct ModelFixture {
    fs::path obj, glb, gltf, fbx;
};
constexpr std::array<double, 3> kBoxMin{1, 2, 3};
constexpr std::array<double, 3> kBoxMax{3, 5, 7};
ModelFixture make_model_fixture(const fs::path &dir);

// Little-endian values appended to a hand-made glTF buffer.
template <typename T>
void append(std::string &bytes, std::initializer_list<T> values) {
    for (T v : values) bytes.append(reinterpret_cast<const char *>(&v), sizeof v);
}

// A .gltf with its buffer in <name>.bin beside it; the JSON's marker @BIN@ stands where the
// buffer's "uri" and "byteLength" go.
fs::path write_gltf(const fs::path &dir, const std::string &name, const std::string &json, const std::string &bin);

// Three named points (UTF-8 names) in EPSG:4326, as geojson, shp, kml, kmz, filegdb and csv.
struct VectorFixture {
    fs::path geojson, shp, kml, kmz, filegdb, csv;
    fs::path by_format(const std::string &format) const;
};
struct PlacePoint {
    const char *name;
    double lon, lat;
    int population;
};
extern const std::array<PlacePoint, 3> kPlaces;
VectorFixture make_vector_fixture(const fs::path &dir);

// GDAL's vector translation with ogr2ogr-style arguments; throws on failure.
void translate(const fs::path &src, const fs::path &dst, std::vector<std::string> args);

struct CloudPoint {
    double x, y, z;
    std::uint16_t r, g, b;
};
// Points spread over a 100 x 60 x 20 box with a dense cluster, so the octree is uneven.
std::vector<CloudPoint> make_cloud(std::size_t count, unsigned seed);
fs::path write_cloud_csv(const fs::path &path, const std::vector<CloudPoint> &points, bool header);
// A LASF_Projection record: OGC WKT (2112) or GeoKeys (34735, 34736, 34737); extended records
// (LAS 1.4) follow the points.
struct LasRecord {
    std::uint16_t id;
    std::string data;
    bool extended = false;
};
// Uncompressed LAS; colours are written 16-bit (value * 257) when the format has them.
fs::path write_las(const fs::path &path, const std::vector<CloudPoint> &points, int minor_version, int point_format,
                   const std::vector<LasRecord> &records = {});

}  // namespace engine_test
