// glb, gltf, obj, fbx -> 3D Tiles: tileset.json read as JSON, content loaded with Assimp, the
// anchor checked against GDAL's own geodetic -> ECEF transformation.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <ogr_srs_api.h>

#include "support/fixtures.h"
#include "support/gltf_validator.h"
#include "support/model_reader.h"
#include "support/run_engine.h"

namespace engine_test {
namespace {

class ModelTiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        fixture = make_model_fixture(dir->path() / "in");
    }
    static void TearDownTestSuite() { dir.reset(); }
    static std::unique_ptr<TempDir> dir;
    static ModelFixture fixture;
};
std::unique_ptr<TempDir> ModelTiles::dir;
ModelFixture ModelTiles::fixture;

std::array<double, 3> ecef_by_gdal(double lon, double lat, double height) {
    OGRSpatialReferenceH geo = OSRNewSpatialReference(nullptr), ecef = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(geo, 4979);
    OSRImportFromEPSG(ecef, 4978);
    OSRSetAxisMappingStrategy(geo, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH t = OCTNewCoordinateTransformation(geo, ecef);
    double x = lon, y = lat, z = height;
    OCTTransform(t, 1, &x, &y, &z);
    OCTDestroyCoordinateTransformation(t);
    OSRDestroySpatialReference(geo);
    OSRDestroySpatialReference(ecef);
    return {x, y, z};
}

TEST_F(ModelTiles, EverySourceGivesATilesetWithGlbContent) {
    for (const auto &[src, input] : std::vector<std::pair<std::string, fs::path>>{
             {"obj", fixture.obj}, {"fbx", fixture.fbx}, {"gltf", fixture.gltf}, {"glb", fixture.glb}}) {
        SCOPED_TRACE(src);
        const Conversion c = convert(dir->path(), src, "3dtiles", input, "artifact");
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        ASSERT_TRUE(fs::is_directory(c.output));
        const auto tileset = nlohmann::json::parse(read_file(c.output / "tileset.json"), nullptr, false);
        ASSERT_FALSE(tileset.is_discarded());
        EXPECT_TRUE(tileset["asset"]["version"].is_string());
        const auto &root = tileset["root"];
        EXPECT_FALSE(root.contains("transform")) << "no anchor, no placement";
        EXPECT_GT(tileset["geometricError"].get<double>(), 0.0);
        EXPECT_GE(tileset["geometricError"].get<double>(), root["geometricError"].get<double>());

        // The box (z-up) is the model's box (y-up) turned: (x, y, z) -> (x, -z, y).
        const auto &box = root["boundingVolume"]["box"];
        ASSERT_EQ(box.size(), 12u);
        const double centre[3] = {(kBoxMin[0] + kBoxMax[0]) / 2, -(kBoxMin[2] + kBoxMax[2]) / 2, (kBoxMin[1] + kBoxMax[1]) / 2};
        const double half[3] = {(kBoxMax[0] - kBoxMin[0]) / 2, (kBoxMax[2] - kBoxMin[2]) / 2, (kBoxMax[1] - kBoxMin[1]) / 2};
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(box[a].get<double>(), centre[a], 1e-4);
            EXPECT_NEAR(box[3 + a * 4].get<double>(), half[a], 1e-4);
        }

        const fs::path content = c.output / root["content"]["uri"].get<std::string>();
        ASSERT_EQ(content.extension(), ".glb");
        expect_valid_gltf(c.output);
        const LoadedModel m = load_model(content);
        ASSERT_TRUE(m.ok) << m.error;
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(m.min[a], kBoxMin[a], 1e-4);
            EXPECT_NEAR(m.max[a], kBoxMax[a], 1e-4);
        }
        EXPECT_EQ(c.result["counts"]["tiles"], 1);
    }
}

TEST_F(ModelTiles, AnchorPlacesTheModelOnTheGlobe) {
    const double lon = 116.391, lat = 39.907, alt = 50;
    const Conversion c = convert(dir->path(), "obj", "3dtiles", fixture.obj, "artifact",
                                 {{"anchor_lon", lon}, {"anchor_lat", lat}, {"anchor_alt", alt}, {"__output_path", nullptr}});
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    expect_valid_gltf(c.output);
    const auto tileset = nlohmann::json::parse(read_file(c.output / "tileset.json"));
    const auto &m = tileset["root"]["transform"];
    ASSERT_EQ(m.size(), 16u);
    const auto origin = ecef_by_gdal(lon, lat, alt);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(m[12 + i].get<double>(), origin[i], 1e-3);
    EXPECT_EQ(m[15], 1.0);
    // Columns: east, north, up; up is the ellipsoid normal at the anchor.
    const double rad = M_PI / 180;
    const double up[3] = {std::cos(lat * rad) * std::cos(lon * rad), std::cos(lat * rad) * std::sin(lon * rad), std::sin(lat * rad)};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(m[8 + i].get<double>(), up[i], 1e-9);
    EXPECT_NEAR(m[2].get<double>(), 0.0, 1e-12) << "east has no z component";
    for (int col = 0; col < 3; ++col) {
        double norm = 0;
        for (int i = 0; i < 3; ++i) norm += m[col * 4 + i].get<double>() * m[col * 4 + i].get<double>();
        EXPECT_NEAR(norm, 1.0, 1e-12);
    }
}

}  // namespace
}  // namespace engine_test
