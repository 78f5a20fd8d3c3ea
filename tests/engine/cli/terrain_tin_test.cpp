// geotiff -> cesium-terrain with terrain_algorithm vcg: quantized-mesh tiles decoded by their
// published layout, whose triangles cover each tile and keep to the level's error (max_error_meters
// at max_zoom, twice that each level above) and to max_triangles_per_tile.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

#include "support/run_engine.h"
#include "support/terrain_reader.h"

namespace engine_test {
namespace tin {
namespace {

// Sample points per tile edge, used to map quantized vertex coordinates onto the 65 × 65 grid.
constexpr int kGrid = 65;
// The DEM's top-left corner is (116, 40), so it spans latitude 39 to 40.
constexpr double kWest = 116, kNorth = 40, kStep = 0.005;
constexpr int kPixels = 200;

double hills(double lon, double lat) {
    // Heights range from 50 to 550 m, with one full sine period per degree east and one cosine
    // period per degree south.
    return 300 + 250 * std::sin(2 * std::numbers::pi * (lon - kWest)) * std::cos(2 * std::numbers::pi * (lat - kNorth));
}

fs::path hills_dem(const fs::path &path, std::function<double(double, double)> height) {
    DemSpec dem;
    dem.geotransform[0] = kWest, dem.geotransform[1] = kStep, dem.geotransform[3] = kNorth, dem.geotransform[5] = -kStep;
    dem.width = dem.height = kPixels;
    dem.stored = std::move(height);
    return write_dem(path, dem);
}

std::array<double, 3> ecef(double lon, double lat, double height) {
    const double a = 6378137.0, e2 = 0.00669437999014, rad = std::numbers::pi / 180;
    // Converts longitude, latitude and height to Earth-centred Cartesian coordinates on the
    // ellipsoid given by a and e2. n is the prime-vertical radius at that latitude.
    const double n = a / std::sqrt(1 - e2 * std::sin(lat * rad) * std::sin(lat * rad));
    return {(n + height) * std::cos(lat * rad) * std::cos(lon * rad), (n + height) * std::cos(lat * rad) * std::sin(lon * rad),
            (n * (1 - e2) + height) * std::sin(lat * rad)};
}

struct MeshCheck {
    // Totals over all tiles checked, the largest triangle count in any single tile, and the number
    // of grid points compared with the DEM.
    std::size_t tiles = 0, triangles = 0, most_triangles = 0, checked = 0;
    double worst_error[19] = {};  // by level: the largest distance of the mesh from the DEM inside it
};

// Every tile of levels z0..z1: well formed, covering its whole square with counter-clockwise
// triangles, its edges listing the vertices on them; the mesh's height at each grid point compared
// with the DEM's where the point lies inside the DEM.
MeshCheck check_meshes(const fs::path &output, int z0, int z1, const std::function<double(double, double)> &height) {
    MeshCheck out;
    for (int z = z0; z <= z1; ++z) {
        const double size = 180.0 / (1 << z);
        // Walks the directories actually written: directory names are x, and file stems are y.
        for (const auto &column : fs::directory_iterator(output / std::to_string(z))) {
            const int x = std::stoi(column.path().filename().string());
            for (const auto &file : fs::directory_iterator(column.path())) {
                const int y = std::stoi(file.path().stem().string());
                SCOPED_TRACE(std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y));
                const QuantizedMesh m = read_quantized_mesh(terrain_tile(output, z, x, y));
                EXPECT_EQ(m.error, "");
                // A malformed tile is recorded by the expectation above and skipped.
                if (!m.error.empty()) continue;
                ++out.tiles;
                const std::size_t triangles = m.triangles.size() / 3;
                out.triangles += triangles;
                out.most_triangles = std::max(out.most_triangles, triangles);
                // u and v run from 0 to 32767. col maps u onto grid columns 0 to 64, and row flips
                // v so row 0 is north. For example, u = 16384 gives lround(32.0009) = 32.
                const auto col = [&](std::uint32_t i) { return static_cast<int>(std::lround(m.u[i] * (kGrid - 1) / 32767.0)); };
                const auto row = [&](std::uint32_t i) { return kGrid - 1 - static_cast<int>(std::lround(m.v[i] * (kGrid - 1) / 32767.0)); };
                // NaN marks grid points that no triangle has covered yet.
                std::vector<double> mesh(kGrid * kGrid, std::nan(""));
                for (std::size_t t = 0; t < triangles; ++t) {
                    const std::uint32_t a = m.triangles[t * 3], b = m.triangles[t * 3 + 1], c = m.triangles[t * 3 + 2];
                    // Twice the signed area in u, v space with v pointing north. It is positive
                    // only for counter-clockwise winding seen from above.
                    const double area = static_cast<double>(m.u[b] - m.u[a]) * (m.v[c] - m.v[a]) - static_cast<double>(m.v[b] - m.v[a]) * (m.u[c] - m.u[a]);
                    EXPECT_GT(area, 0) << "counter-clockwise from above";
                    const double ax = col(a), ay = row(a), bx = col(b), by = row(b), cx = col(c), cy = row(c);
                    const double det = (by - cy) * (ax - cx) + (cx - bx) * (ay - cy);
                    for (int r = static_cast<int>(std::min({ay, by, cy})); r <= std::max({ay, by, cy}); ++r)
                        for (int k = static_cast<int>(std::min({ax, bx, cx})); k <= std::max({ax, bx, cx}); ++k) {
                            // Barycentric weights of each grid point in the triangle's bounding
                            // box. Dividing by det makes them independent of the triangle's
                            // winding in row space.
                            const double wa = ((by - cy) * (k - cx) + (cx - bx) * (r - cy)) / det;
                            const double wb = ((cy - ay) * (k - cx) + (ax - cx) * (r - cy)) / det;
                            const double wc = 1 - wa - wb;
                            // The small tolerance lets points on a shared edge be filled by either
                            // triangle; both give the same height there.
                            if (wa < -1e-9 || wb < -1e-9 || wc < -1e-9) continue;
                            mesh[r * kGrid + k] = wa * m.heights[a] + wb * m.heights[b] + wc * m.heights[c];
                        }
                }
                // The bounding sphere holds every vertex; the horizon point lies along its centre's direction.
                for (std::size_t i = 0; i < m.u.size(); ++i) {
                    // Each vertex's longitude and latitude inside the tile, converted to
                    // Earth-centred coordinates, must lie within the bounding sphere's radius plus
                    // 0.5 m.
                    const std::array<double, 3> p = ecef(-180 + x * size + size * m.u[i] / 32767.0, -90 + y * size + size * m.v[i] / 32767.0, m.heights[i]);
                    EXPECT_LE(std::hypot(p[0] - m.sphere[0], p[1] - m.sphere[1], p[2] - m.sphere[2]), m.sphere[3] + 0.5);
                }
                // The cosine of the angle between the horizon point and the sphere centre, both
                // taken as directions from the Earth's centre.
                const double along = (m.horizon[0] * m.sphere[0] + m.horizon[1] * m.sphere[1] + m.horizon[2] * m.sphere[2]) /
                                     std::hypot(m.horizon[0], m.horizon[1], m.horizon[2]) / std::hypot(m.sphere[0], m.sphere[1], m.sphere[2]);
                EXPECT_GT(along, 0.99);
                EXPECT_GT(std::hypot(m.horizon[0], m.horizon[1], m.horizon[2]), 1.0) << "beyond the ellipsoid, in its scaled space";
                // Edges in order west (u = 0), south (v = 0), east (u = 32767) and north (v =
                // 32767). Each edge's list must be as long as the number of vertices lying on it.
                const int edge_coordinate[4] = {0, 0, 32767, 32767};
                for (int e = 0; e < 4; ++e) {
                    std::size_t on_edge = 0;
                    for (std::size_t i = 0; i < m.u.size(); ++i) on_edge += (e % 2 == 0 ? m.u[i] : m.v[i]) == edge_coordinate[e];
                    EXPECT_EQ(m.edges[e].size(), on_edge) << "edge " << e;
                }
                for (int r = 0; r < kGrid; ++r)
                    for (int k = 0; k < kGrid; ++k) {
                        // A grid point left uncovered means the triangles do not fill the tile's
                        // square.
                        EXPECT_FALSE(std::isnan(mesh[r * kGrid + k])) << "grid point " << r << "," << k << " outside every triangle";
                        const double lon = -180 + x * size + size * k / (kGrid - 1), lat = -90 + y * size + size * (kGrid - 1 - r) / (kGrid - 1);
                        // Skips points within two pixels of the DEM's border, where interpolation
                        // mixes in values from outside it.
                        if (lon < kWest + 2 * kStep || lon > kWest + (kPixels - 2) * kStep || lat > kNorth - 2 * kStep ||
                            lat < kNorth - (kPixels - 2) * kStep)
                            continue;
                        out.worst_error[z] = std::max(out.worst_error[z], std::fabs(mesh[r * kGrid + k] - height(lon, lat)));
                        ++out.checked;
                    }
            }
        }
    }
    return out;
}

TEST(TerrainTin, EachLevelKeepsToItsError) {
    TempDir dir;
    const fs::path dem = hills_dem(dir / "hills.tif", hills);
    const nlohmann::json params = {{"terrain_algorithm", "vcg"}, {"min_zoom", 8}, {"max_zoom", 10}, {"max_error_meters", 2}};
    const Conversion c = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact", params);
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    const auto layer = nlohmann::json::parse(read_file(c.output / "layer.json"));
    EXPECT_EQ(layer["format"], "quantized-mesh-1.0");
    const MeshCheck check = check_meshes(c.output, 8, 10, hills);
    EXPECT_GT(check.checked, 10000u);
    // The bound plus what bilinear sampling of the DEM's pixels and 15-bit heights add.
    for (int z = 8; z <= 10; ++z) EXPECT_LE(check.worst_error[z], 2.0 * (1 << (10 - z)) + 0.3) << "level " << z;
    // Level 8's error exceeding level 9's bound shows it really used its looser bound.
    EXPECT_GT(check.worst_error[8], 2.3) << "coarser levels are coarser";
    EXPECT_EQ(c.result["counts"]["tiles"], check.tiles);
    EXPECT_EQ(c.result["counts"]["triangles"], check.triangles);

    // The same tiles as the heightmap grids of the same levels.
    nlohmann::json grid_params = params;
    grid_params["terrain_algorithm"] = "ctb";
    const Conversion grids = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact", grid_params);
    ASSERT_EQ(grids.run.exit_code, 0) << grids.run.err;
    // The mesh and the heightmap must cover the same tile ranges per level.
    EXPECT_EQ(nlohmann::json::parse(read_file(grids.output / "layer.json"))["available"], layer["available"]);
    EXPECT_EQ(grids.result["counts"]["tiles"], c.result["counts"]["tiles"]);
}

TEST(TerrainTin, TrianglesKeepToTheCapAndFlatGroundTakesTwo) {
    TempDir dir;
    const fs::path dem = hills_dem(dir / "hills.tif", hills);
    const Conversion capped = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact",
                                      {{"terrain_algorithm", "vcg"}, {"max_zoom", 9}, {"min_zoom", 9}, {"max_error_meters", 0.1},
                                       {"max_triangles_per_tile", 50}});
    ASSERT_EQ(capped.run.exit_code, 0) << capped.run.err;
    const MeshCheck check = check_meshes(capped.output, 9, 9, hills);
    EXPECT_LE(check.most_triangles, 50u);
    EXPECT_NE(capped.result["warnings"].dump().find("needed more than max_triangles_per_tile (50) triangles"), std::string::npos)
        << capped.result["warnings"];

    // Flat ground: a tile wholly on the DEM is its two halves; the others follow the DEM's edge.
    const fs::path flat = hills_dem(dir / "flat.tif", [](double, double) { return 250.0; });
    const Conversion plain = convert(dir.path(), "geotiff", "cesium-terrain", flat, "artifact",
                                     {{"terrain_algorithm", "vcg"}, {"max_zoom", 9}, {"min_zoom", 9}, {"gzip", false}});
    ASSERT_EQ(plain.run.exit_code, 0) << plain.run.err;
    const double size = 180.0 / (1 << 9);
    int whole = 0;
    // Level 9 has 2 × 2^9 = 1024 columns and 512 rows, each 0.3515625° square.
    for (int x = 0; x < (2 << 9); ++x)
        for (int y = 0; y < (1 << 9); ++y) {
            const double west = -180 + x * size, south = -90 + y * size;
            if (west < kWest || west + size > kWest + kPixels * kStep || south < kNorth - kPixels * kStep || south + size > kNorth) continue;
            const QuantizedMesh m = read_quantized_mesh(terrain_tile(plain.output, 9, x, y));
            EXPECT_EQ(m.error, "");
            // Six indices mean two triangles over the four corner vertices.
            EXPECT_EQ(m.triangles.size(), 6u) << x << "/" << y;
            EXPECT_EQ(m.u.size(), 4u);
            ++whole;
        }
    // Columns 842 and 843 and rows 367 and 368 are the only ones whose squares fit within 116 to
    // 117 and 39 to 40, giving 2 × 2 = 4 tiles.
    EXPECT_EQ(whole, 4);
}

}  // namespace
}  // namespace tin
}  // namespace engine_test
