// geotiff -> cesium-terrain (heightmap tiles) from DEMs as they come: heights stored scaled, heights
// beyond what heightmap tiles hold, DEMs across the antimeridian or in a projected system, and DEMs
// too large to hold in memory. Tiles are decoded and compared with the heights put into the DEM.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "support/run_engine.h"
#include "support/terrain_reader.h"

namespace engine_test {
namespace sources {
namespace {

constexpr int kGrid = 65;

// Every tile of level z of the output, with the longitude and latitude of each sample.
struct Sample {
    double lon, lat, height;
    int x;  // the tile's column
};
std::vector<Sample> heightmap_samples(const fs::path &output, int z) {
    std::vector<Sample> samples;
    const double size = 180.0 / (1 << z);
    for (const auto &column : fs::directory_iterator(output / std::to_string(z))) {
        const int x = std::stoi(column.path().filename().string());
        for (const auto &file : fs::directory_iterator(column.path())) {
            const int y = std::stoi(file.path().stem().string());
            const std::vector<double> heights = heightmap_heights(terrain_tile(output, z, x, y), kGrid);
            EXPECT_FALSE(heights.empty()) << file.path();
            for (int row = 0; row < kGrid && !heights.empty(); ++row)
                for (int col = 0; col < kGrid; ++col)
                    samples.push_back({-180 + x * size + size * col / (kGrid - 1), -90 + y * size + size * (kGrid - 1 - row) / (kGrid - 1),
                                       heights[row * kGrid + col], x});
        }
    }
    return samples;
}

// The samples lying at least `margin` pixels inside the DEM, with the height the DEM gives there.
struct Expected {
    Sample sample;
    double height;
};
std::vector<Expected> inside(const std::vector<Sample> &samples, const DemSpec &dem, const std::function<double(double, double)> &height,
                             double margin = 1.5) {
    const LonLatTo to_dem(dem.epsg);
    std::vector<Expected> out;
    for (const Sample &s : samples) {
        double x = 0, y = 0;
        if (!to_dem(s.lon, s.lat, x, y)) continue;
        if (dem.epsg == 4326 && x < dem.geotransform[0]) x += 360;  // a DEM given beyond 180
        const double col = (x - dem.geotransform[0]) / dem.geotransform[1], row = (y - dem.geotransform[3]) / dem.geotransform[5];
        if (col < margin || row < margin || col > dem.width - margin || row > dem.height - margin) continue;
        out.push_back({s, height(x, y)});
    }
    return out;
}

double linear_lonlat(double lon, double lat) { return 100 + 50 * (lon - 116) + 20 * (lat - 39); }

DemSpec lonlat_dem(std::function<double(double, double)> stored) {
    DemSpec dem;
    dem.geotransform[0] = 116, dem.geotransform[1] = 0.005, dem.geotransform[3] = 40, dem.geotransform[5] = -0.005;
    dem.width = dem.height = 200;
    dem.stored = std::move(stored);
    return dem;
}

// Heights stored as scaled integers (decimetres above -500 m) come out in metres.
TEST(TerrainSources, TheBandsScaleAndOffsetAreApplied) {
    TempDir dir;
    DemSpec dem = lonlat_dem([](double lon, double lat) { return std::round((linear_lonlat(lon, lat) + 500) * 10); });
    dem.type = GDT_Int16;
    dem.scale = 0.1;
    dem.offset = -500;
    const fs::path path = write_dem(dir / "scaled.tif", dem);
    const Conversion c = convert(dir.path(), "geotiff", "cesium-terrain", path, "artifact", {{"max_zoom", 8}});
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    const auto expected = inside(heightmap_samples(c.output, 8), dem, linear_lonlat);
    ASSERT_GT(expected.size(), 100u);
    for (const Expected &e : expected) ASSERT_NEAR(e.sample.height, e.height, 0.3) << e.sample.lon << " " << e.sample.lat;
}

// Heightmap tiles hold -1000 to 12107 m: a DEM of the ocean floor fails (it would come out flat),
// one with a few heights beyond is told how many were clamped.
TEST(TerrainSources, HeightsBeyondWhatHeightmapsHoldAreCountedOrRefused) {
    TempDir dir;
    const fs::path ocean = write_dem(dir / "ocean.tif", lonlat_dem([](double lon, double lat) { return -5000 + linear_lonlat(lon, lat); }));
    const Conversion refused = convert(dir.path(), "geotiff", "cesium-terrain", ocean, "artifact", {{"max_zoom", 8}});
    EXPECT_NE(refused.run.exit_code, 0);
    EXPECT_NE(refused.result.value("error", "").find("lie beyond the -1000 to 12107 m that heightmap tiles hold"), std::string::npos)
        << refused.result;
    EXPECT_FALSE(fs::exists(refused.output));

    // A trench in the south-west corner: a tenth of the DEM below -1000 m.
    const auto trench = [](double lon, double lat) { return lon < 116.316 && lat < 39.316 ? -2000.0 : linear_lonlat(lon, lat); };
    const fs::path deep = write_dem(dir / "trench.tif", lonlat_dem(trench));
    const Conversion told = convert(dir.path(), "geotiff", "cesium-terrain", deep, "artifact", {{"max_zoom", 8}});
    ASSERT_EQ(told.run.exit_code, 0) << told.run.err;
    const std::string warnings = told.result["warnings"].dump();
    EXPECT_NE(warnings.find("heights (from -2000.0 m to "), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("written as the nearest height the tiles hold"), std::string::npos) << warnings;
}

// DEMs across the antimeridian, in longitude/latitude given beyond 180 and in UTM zone 60 south:
// the tiles on both sides of it hold the DEM's heights, and the columns go on from 0.
TEST(TerrainSources, DemsAcrossTheAntimeridianAreTiledOnBothSides) {
    TempDir dir;
    DemSpec beyond;
    beyond.geotransform[0] = 179.5, beyond.geotransform[1] = 0.005, beyond.geotransform[3] = -16, beyond.geotransform[5] = -0.005;
    beyond.width = beyond.height = 200;
    const auto beyond_height = [](double lon, double lat) { return 100 + 200 * (lon - 179.5) + 50 * (lat + 17); };
    beyond.stored = beyond_height;
    DemSpec utm;
    utm.epsg = 32760;
    utm.geotransform[0] = 800000, utm.geotransform[1] = 200, utm.geotransform[3] = 8220000, utm.geotransform[5] = -200;
    utm.width = utm.height = 400;
    const auto utm_height = [](double e, double n) { return 100 + (e - 800000) / 100 + (n - 8140000) / 400; };
    utm.stored = utm_height;

    struct Case {
        std::string name;
        DemSpec dem;
        std::function<double(double, double)> height;
    };
    for (const Case &k : std::vector<Case>{{"longitude beyond 180", beyond, beyond_height}, {"UTM 60S", utm, utm_height}}) {
        SCOPED_TRACE(k.name);
        const fs::path path = write_dem(dir / (k.name + ".tif"), k.dem);
        const Conversion c = convert(dir.path(), "geotiff", "cesium-terrain", path, "artifact", {{"min_zoom", 7}, {"max_zoom", 8}});
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        const auto layer = nlohmann::json::parse(read_file(c.output / "layer.json"));
        for (int z = 7; z <= 8; ++z) {
            const auto &available = layer["available"][z];
            ASSERT_EQ(available.size(), 2u) << available;
            EXPECT_EQ(available[0]["endX"], (2 << z) - 1);
            EXPECT_EQ(available[1]["startX"], 0);
        }
        std::size_t east = 0, west = 0;
        for (const Expected &e : inside(heightmap_samples(c.output, 8), k.dem, k.height)) {
            ASSERT_NEAR(e.sample.height, e.height, 0.3) << e.sample.lon << " " << e.sample.lat;
            ++(e.sample.lon < 0 ? east : west);
        }
        EXPECT_GT(east, 100u) << "beyond the antimeridian";
        EXPECT_GT(west, 100u);
    }
}

// A DEM in a projected system covers a turned footprint: samples outside it are no data (0 m),
// never a blend of the DEM's heights with nothing.
TEST(TerrainSources, SamplesAtAFootprintsEdgeTakeOnlyTheDemsHeights) {
    TempDir dir;
    DemSpec dem;
    dem.epsg = 32650;
    dem.geotransform[0] = 400000, dem.geotransform[1] = 100, dem.geotransform[3] = 4450000, dem.geotransform[5] = -100;
    dem.width = dem.height = 300;
    dem.stored = [](double, double) { return 1000.0; };
    const fs::path path = write_dem(dir / "plateau.tif", dem);
    const Conversion c = convert(dir.path(), "geotiff", "cesium-terrain", path, "artifact", {{"min_zoom", 10}, {"max_zoom", 10}});
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    std::size_t plateau = 0, between = 0;
    for (const Sample &s : heightmap_samples(c.output, 10)) {
        if (std::fabs(s.height - 1000) < 0.3) ++plateau;
        else if (std::fabs(s.height) >= 0.3) ++between;
    }
    EXPECT_GT(plateau, 1000u);
    EXPECT_EQ(between, 0u);
}

// A DEM without a single height (every pixel its nodata value, or not a number) says so, whatever
// the levels asked for, and never tells the user to set a max_zoom.
TEST(TerrainSources, ADemWithoutAnyHeightSaysSo) {
    TempDir dir;
    struct Case {
        std::string name;
        std::optional<double> nodata;
        double stored;
        nlohmann::json params;
        std::string said;
    };
    const double none = std::nan("");
    for (const Case &k : std::vector<Case>{
             {"nodata, levels unset", -9999.0, -9999.0, nlohmann::json::object(), "every pixel is its nodata value (-9999)"},
             {"nodata, max_zoom given", -9999.0, -9999.0, {{"max_zoom", 8}}, "every pixel is its nodata value (-9999)"},
             {"not a number, vcg", std::nullopt, none, {{"terrain_algorithm", "vcg"}}, "every pixel is not a number"}}) {
        SCOPED_TRACE(k.name);
        DemSpec dem = lonlat_dem([&](double, double) { return k.stored; });
        dem.nodata = k.nodata;
        const fs::path path = write_dem(dir / "empty.tif", dem);
        const Conversion c = convert(dir.path(), "geotiff", "cesium-terrain", path, "artifact", k.params);
        EXPECT_NE(c.run.exit_code, 0);
        const std::string error = c.result.value("error", "");
        EXPECT_EQ(error, "empty.tif holds no height: " + k.said) << c.result;
        EXPECT_FALSE(fs::exists(c.output));
    }
}

// A DEM of 19000 x 19000 pixels (1.4 GB as floats; stored sparse, so the file is small) is read in
// windows and a reduced copy, never whole.
TEST(TerrainSources, ALargeDemIsReadInWindows) {
    TempDir dir;
    DemSpec dem;
    dem.geotransform[0] = 100, dem.geotransform[1] = 0.0001, dem.geotransform[3] = 31.9, dem.geotransform[5] = -0.0001;
    dem.width = dem.height = 19000;
    dem.creation_options = {"TILED=YES", "SPARSE_OK=TRUE"};
    const fs::path path = write_dem(dir / "large.tif", dem);
    ASSERT_LT(fs::file_size(path), 1u << 20);
    const Conversion c = convert(dir.path(), "geotiff", "cesium-terrain", path, "artifact", {{"max_zoom", 6}});
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    EXPECT_GT(c.run.peak_memory_bytes, 0u);
    EXPECT_LT(c.run.peak_memory_bytes, 400ull << 20);
}

}  // namespace
}  // namespace sources
}  // namespace engine_test
