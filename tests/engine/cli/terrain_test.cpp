// geotiff -> cesium-terrain: heightmap tiles decoded back (gzip through zlib) and compared with the
// elevations the test put into the GeoTIFF.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <gdal.h>

#include "support/run_engine.h"
#include "support/terrain_reader.h"

namespace engine_test {
namespace {

constexpr double kWest = 116.0, kSouth = 39.0, kStep = 0.005;
constexpr int kPixels = 200;  // 1 x 1 degree

double elevation(double lon, double lat) { return 100 + 50 * (lon - kWest) + 20 * (lat - kSouth); }

fs::path plane_dem(const fs::path &path) {
    DemSpec dem;
    const double gt[6] = {kWest, kStep, 0, kSouth + kPixels * kStep, 0, -kStep};
    std::copy(gt, gt + 6, dem.geotransform);
    dem.width = dem.height = kPixels;
    dem.stored = elevation;
    const fs::path written = write_dem(path, dem);
    EXPECT_EQ(written, path);
    return written;
}

struct Range {
    int x0, y0, x1, y1;
};
Range expected_range(int z) {
    const double size = 180.0 / (1 << z);
    return {int(std::floor((kWest + 180) / size)), int(std::floor((kSouth + 90) / size)),
            int(std::floor((kWest + 1 - 1e-9 + 180) / size)), int(std::floor((kSouth + 1 - 1e-9 + 90) / size))};
}

TEST(Terrain, HeightmapTilesHoldTheDemElevations) {
    TempDir dir;
    const fs::path dem = plane_dem(dir / "dem.tif");
    const int max_zoom = 6;
    const Conversion c = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact",
                                 {{"terrain_algorithm", "ctb"}, {"min_zoom", 0}, {"max_zoom", max_zoom}, {"gzip", true}});
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    const auto layer = nlohmann::json::parse(read_file(c.output / "layer.json"), nullptr, false);
    ASSERT_FALSE(layer.is_discarded());
    EXPECT_EQ(layer["format"], "heightmap-1.0");
    EXPECT_EQ(layer["scheme"], "tms");
    ASSERT_EQ(layer["available"].size(), std::size_t(max_zoom + 1));

    int files = 0;
    for (int z = 0; z <= max_zoom; ++z) {
        const Range r = expected_range(z);
        const auto &a = layer["available"][z][0];
        EXPECT_EQ(a["startX"], r.x0);
        EXPECT_EQ(a["startY"], r.y0);
        EXPECT_EQ(a["endX"], r.x1);
        EXPECT_EQ(a["endY"], r.y1);
        for (const auto &e : fs::recursive_directory_iterator(c.output / std::to_string(z)))
            if (e.is_regular_file()) ++files;
        for (int x = r.x0; x <= r.x1; ++x) {
            for (int y = r.y0; y <= r.y1; ++y) {
                const std::string tile = gunzip(read_file(c.output / std::to_string(z) / std::to_string(x) / (std::to_string(y) + ".terrain")));
                ASSERT_EQ(tile.size(), 65u * 65 * 2 + 2) << z << "/" << x << "/" << y;
                // Child bits: southwest 1, southeast 2, northwest 4, northeast 8.
                const int mask = static_cast<unsigned char>(tile[65 * 65 * 2]);
                for (int bit = 0; bit < 4; ++bit) {
                    const int cx = 2 * x + (bit & 1), cy = 2 * y + (bit >> 1);
                    const bool child = z < max_zoom && fs::exists(c.output / std::to_string(z + 1) / std::to_string(cx) / (std::to_string(cy) + ".terrain"));
                    EXPECT_EQ(bool(mask & (1 << bit)), child) << z << "/" << x << "/" << y << " bit " << bit;
                }
                if (z != max_zoom) continue;
                // Samples inside the DEM (away from its edge) decode to the DEM's elevation.
                const double size = 180.0 / (1 << z), west = -180 + x * size, south = -90 + y * size;
                int checked = 0;
                for (int row = 0; row < 65; ++row) {
                    for (int col = 0; col < 65; ++col) {
                        const double lon = west + size * col / 64, lat = south + size * (64 - row) / 64;
                        if (lon < kWest + 0.01 || lon > kWest + 0.99 || lat < kSouth + 0.01 || lat > kSouth + 0.99) continue;
                        const auto lo = static_cast<unsigned char>(tile[(row * 65 + col) * 2]);
                        const auto hi = static_cast<unsigned char>(tile[(row * 65 + col) * 2 + 1]);
                        EXPECT_NEAR((lo | (hi << 8)) / 5.0 - 1000.0, elevation(lon, lat), 0.2);
                        ++checked;
                    }
                }
                EXPECT_GT(checked, 0);
            }
        }
    }
    EXPECT_EQ(c.result["counts"]["tiles"], files);
}

TEST(Terrain, PlainTilesAndRefusedParameters) {
    TempDir dir;
    const fs::path dem = plane_dem(dir / "dem.tif");
    const Conversion plain = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact",
                                     {{"min_zoom", 2}, {"max_zoom", 3}, {"gzip", false}, {"heightmap_grid", 33}});
    ASSERT_EQ(plain.run.exit_code, 0) << plain.run.err;
    EXPECT_FALSE(fs::exists(plain.output / "1")) << "below min_zoom";
    const Range r = expected_range(3);
    EXPECT_EQ(fs::file_size(plain.output / "3" / std::to_string(r.x0) / (std::to_string(r.y0) + ".terrain")), 33u * 33 * 2 + 2);

    for (const auto &[params, expected] : std::vector<std::pair<nlohmann::json, std::string>>{
             {{{"min_zoom", 4}, {"max_zoom", 2}}, "min_zoom (4) is above max_zoom (2)"},
             {{{"max_zoom", 19}}, "max_zoom is out of range"},
             {{{"heightmap_grid", 1}}, "heightmap_grid is out of range"},
             {{{"terrain_algorithm", "tin"}}, "terrain_algorithm tin is not available"}}) {
        const Conversion c = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact", params);
        EXPECT_NE(c.run.exit_code, 0);
        EXPECT_NE(c.result.value("error", "").find(expected), std::string::npos) << c.result.dump();
        EXPECT_FALSE(fs::exists(c.output));
    }
}

TEST(Terrain, LevelsFollowTheDemAndNeverHoldOnlyZeros) {
    TempDir dir;
    const fs::path dem = plane_dem(dir / "dem.tif");
    // Unset, max_zoom is the first level whose samples lie as close as the DEM's pixels: 0.005°
    // pixels, 64 sample steps a tile, 180° / 2^10 / 64 = 0.0027°.
    const Conversion chosen = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact", {{"min_zoom", 9}});
    ASSERT_EQ(chosen.run.exit_code, 0) << chosen.run.err;
    const auto layer = nlohmann::json::parse(read_file(chosen.output / "layer.json"));
    EXPECT_EQ(layer["maxzoom"], 10);
    const Range r = expected_range(10);
    const std::string tile = gunzip(read_file(chosen.output / "10" / std::to_string(r.x0 + 2) / (std::to_string(r.y0 + 2) + ".terrain")));
    ASSERT_EQ(tile.size(), 65u * 65 * 2 + 2);
    const double size = 180.0 / 1024, west = -180 + (r.x0 + 2) * size, south = -90 + (r.y0 + 2) * size;
    const auto height = [&](int row, int col) {
        const auto lo = static_cast<unsigned char>(tile[(row * 65 + col) * 2]), hi = static_cast<unsigned char>(tile[(row * 65 + col) * 2 + 1]);
        return (lo | (hi << 8)) / 5.0 - 1000.0;
    };
    EXPECT_NEAR(height(32, 32), elevation(west + size / 2, south + size / 2), 0.2);

    // A level whose samples all miss the DEM would hold zeros only: the run fails.
    const Conversion coarse = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact", {{"max_zoom", 0}});
    EXPECT_NE(coarse.run.exit_code, 0);
    EXPECT_NE(coarse.result.value("error", "").find("max_zoom 0 is too coarse for the DEM"), std::string::npos) << coarse.result.dump();
    EXPECT_FALSE(fs::exists(coarse.output));

    // One that reaches the DEM but more coarsely than its pixels is told.
    const Conversion loose = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact", {{"min_zoom", 3}, {"max_zoom", 4}});
    ASSERT_EQ(loose.run.exit_code, 0) << loose.run.err;
    EXPECT_NE(loose.result["warnings"].dump().find("level 10 would hold all of it"), std::string::npos) << loose.result.dump();
}

TEST(Terrain, OnlyGeoTiffIsRead) {
    // A raster description that names other files (here a VRT wrapping the DEM) is no GeoTIFF,
    // whatever its name says; reading it would let the input pull in any file or address.
    TempDir dir;
    const fs::path dem = plane_dem(dir / "dem.tif");
    const fs::path disguised = dir / "disguised.tif";
    GDALDatasetH src = GDALOpen(dem.c_str(), GA_ReadOnly);
    GDALClose(GDALCreateCopy(GDALGetDriverByName("VRT"), disguised.c_str(), src, FALSE, nullptr, nullptr, nullptr));
    GDALClose(src);
    ASSERT_NE(read_file(disguised).find("<VRTDataset"), std::string::npos);

    const Conversion c = convert(dir.path(), "geotiff", "cesium-terrain", disguised, "artifact");
    EXPECT_NE(c.run.exit_code, 0);
    EXPECT_NE(c.result.value("error", "").find("cannot read geotiff input"), std::string::npos) << c.result.dump();
    EXPECT_FALSE(fs::exists(c.output));
    const EngineRun probe = run_engine({"probe", "--input", disguised.string(), "--output", (dir / "probe.json").string()});
    EXPECT_NE(probe.exit_code, 0);
}

}  // namespace
}  // namespace engine_test
