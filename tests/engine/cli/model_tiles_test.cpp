// glb, gltf, obj, fbx -> 3D Tiles: tileset.json read as JSON, content loaded with Assimp, the
// anchor checked against GDAL's own geodetic -> ECEF transformation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>

#include <ogr_srs_api.h>

#include "support/draco_reader.h"
#include "support/fixtures.h"
#include "support/gltf_validator.h"
#include "support/model_reader.h"
#include "support/run_engine.h"

namespace engine_test {
namespace {

// The suite shares one temporary directory and one set of model fixtures, built once.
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

// Computes a reference ECEF point by transforming from EPSG 4979 (3D geographic) to 4978
// (geocentric); traditional GIS order makes x the longitude and y the latitude, instead of EPSG's
// latitude-first order.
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
        // Without anchor options, the root must carry no transform.
        EXPECT_FALSE(root.contains("transform")) << "no anchor, no placement";
        EXPECT_GT(tileset["geometricError"].get<double>(), 0.0);
        // The tileset's top-level geometric error must be positive and no smaller than the root's.
        EXPECT_GE(tileset["geometricError"].get<double>(), root["geometricError"].get<double>());

        // The box (z-up) is the model's box (y-up) turned: (x, y, z) -> (x, -z, y).
        const auto &box = root["boundingVolume"]["box"];
        // A 3D Tiles box is 12 numbers: a centre followed by three half-axis vectors; box[3 + a*4]
        // reads elements 3, 7 and 11, the x of the first vector, the y of the second and the z of
        // the third.
        ASSERT_EQ(box.size(), 12u);
        // Under (x, y, z) -> (x, -z, y), the centre's y is the negated z centre of the model and
        // the centre's z is the model's y centre; the second half-axis takes the model's z extent
        // and the third its y extent.
        const double centre[3] = {(kBoxMin[0] + kBoxMax[0]) / 2, -(kBoxMin[2] + kBoxMax[2]) / 2, (kBoxMin[1] + kBoxMax[1]) / 2};
        const double half[3] = {(kBoxMax[0] - kBoxMin[0]) / 2, (kBoxMax[2] - kBoxMin[2]) / 2, (kBoxMax[1] - kBoxMin[1]) / 2};
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(box[a].get<double>(), centre[a], 1e-4);
            EXPECT_NEAR(box[3 + a * 4].get<double>(), half[a], 1e-4);
        }

        // The content URI is resolved relative to the output folder and must name a .glb.
        const fs::path content = c.output / root["content"]["uri"].get<std::string>();
        ASSERT_EQ(content.extension(), ".glb");
        expect_valid_gltf(c.output);
        // The content read back keeps the model's own y-up bounds; only the tileset box is turned.
        const LoadedModel m = load_model(content);
        ASSERT_TRUE(m.ok) << m.error;
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(m.min[a], kBoxMin[a], 1e-4);
            EXPECT_NEAR(m.max[a], kBoxMax[a], 1e-4);
        }
        EXPECT_EQ(c.result["counts"]["tiles"], 1);
    }
}

// Places the model at longitude 116.391, latitude 39.907 and height 50, then checks the root
// transform against GDAL and against the ellipsoid normal.
TEST_F(ModelTiles, AnchorPlacesTheModelOnTheGlobe) {
    const double lon = 116.391, lat = 39.907, alt = 50;
    const Conversion c = convert(dir->path(), "obj", "3dtiles", fixture.obj, "artifact",
                                 {{"anchor_lon", lon}, {"anchor_lat", lat}, {"anchor_alt", alt}, {"__output_path", nullptr}});
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    expect_valid_gltf(c.output);
    const auto tileset = nlohmann::json::parse(read_file(c.output / "tileset.json"));
    const auto &m = tileset["root"]["transform"];
    // The 16 numbers are read column-major: translation sits in elements 12 to 14, and element 15
    // must be 1.
    ASSERT_EQ(m.size(), 16u);
    const auto origin = ecef_by_gdal(lon, lat, alt);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(m[12 + i].get<double>(), origin[i], 1e-3);
    EXPECT_EQ(m[15], 1.0);
    // Columns: east, north, up; up is the ellipsoid normal at the anchor.
    const double rad = M_PI / 180;
    // The up vector is the geodetic normal (cos lat cos lon, cos lat sin lon, sin lat), compared
    // with the third column, elements 8 to 10.
    const double up[3] = {std::cos(lat * rad) * std::cos(lon * rad), std::cos(lat * rad) * std::sin(lon * rad), std::sin(lat * rad)};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(m[8 + i].get<double>(), up[i], 1e-9);
    // East lies in the equatorial plane, so its z, element 2, is zero.
    EXPECT_NEAR(m[2].get<double>(), 0.0, 1e-12) << "east has no z component";
    // Each of the first three columns must have unit length; the translation column is not
    // included.
    for (int col = 0; col < 3; ++col) {
        double norm = 0;
        for (int i = 0; i < 3; ++i) norm += m[col * 4 + i].get<double>() * m[col * 4 + i].get<double>();
        EXPECT_NEAR(norm, 1.0, 1e-12);
    }
}

// A wavy surface of n x n quads with normals and texture coordinates.
fs::path write_wavy_grid_obj(const fs::path &path, int n) {
    // The height is sin(0.3i)·cos(0.2j), with one vt and one vn per vertex, so v, vt and vn share
    // each index; n=30 gives 961 vertices and 900 quads.
    std::ofstream out(path);
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
            out << "v " << i << " " << std::sin(i * 0.3) * std::cos(j * 0.2) << " " << j << "\nvt " << double(i) / n << " "
                << double(j) / n << "\nvn 0 1 0\n";
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // a, b, c and d are the cell's corners in the same order as the flat grid in the
            // output test.
            const int a = j * (n + 1) + i + 1, b = a + 1, c = a + n + 2, d = a + n + 1;
            out << "f " << a << "/" << a << "/" << a << " " << b << "/" << b << "/" << b << " " << c << "/" << c << "/" << c << " " << d
                << "/" << d << "/" << d << "\n";
        }
    return path;
}

// Ticked, Draco compresses every triangle primitive of the content: the validator passes it, the
// extension is declared as required, and each stream decodes to as many points and faces as its
// accessors and the report say, within the bounds they give, which are the model's own to within
// Draco's step of 1/16384 of the extent.
TEST_F(ModelTiles, DracoCompressesTheContentWhichDecodesToTheModel) {
    // There are three inputs, two fixtures and the 30×30 wavy grid; each is converted twice, once
    // plain and once with Draco.
    const fs::path grid = write_wavy_grid_obj(dir->path() / "grid.obj", 30);
    for (const auto &[src, input] : std::vector<std::pair<std::string, fs::path>>{{"obj", fixture.obj}, {"glb", fixture.glb}, {"obj", grid}}) {
        SCOPED_TRACE(input.filename().string());
        const Conversion plain = convert(dir->path(), src, "3dtiles", input, "artifact");
        const Conversion draco = convert(dir->path(), src, "3dtiles", input, "artifact", {{"use_draco", true}});
        ASSERT_EQ(plain.run.exit_code, 0) << plain.run.err;
        ASSERT_EQ(draco.run.exit_code, 0) << draco.run.err;
        // Compression must neither add nor remove warnings.
        EXPECT_EQ(draco.result["warnings"], plain.result["warnings"]);
        expect_valid_gltf(draco.output);
        const fs::path content = draco.output / "model.glb";
        const auto doc = nlohmann::json::parse(read_gltf_document(content).json_text);
        for (const char *list : {"extensionsUsed", "extensionsRequired"}) {
            const auto names = doc.value(list, nlohmann::json::array());
            EXPECT_NE(std::find(names.begin(), names.end(), "KHR_draco_mesh_compression"), names.end()) << list;
        }
        const std::vector<DracoPrimitive> primitives = draco_primitives(content);
        // There must be exactly one decoded Draco primitive for each mesh in the document.
        ASSERT_EQ(primitives.size(), doc["meshes"].size()) << "one primitive per mesh, each compressed";
        const LoadedModel model = load_model(plain.output / "model.glb");
        ASSERT_TRUE(model.ok) << model.error;
        std::uint64_t points = 0, faces = 0;
        // Starting at ±1e300 lets the first real coordinate replace these values.
        std::array<double, 3> low{1e300, 1e300, 1e300}, high{-1e300, -1e300, -1e300};
        for (const DracoPrimitive &p : primitives) {
            ASSERT_EQ(p.geometry.error, "");
            EXPECT_TRUE(p.accessors_without_views);
            EXPECT_EQ(p.geometry.attribute_ids, p.declared_ids) << "every attribute of the primitive is in its stream";
            // The grid has normals, so it has three attributes; the fixtures have two.
            EXPECT_EQ(p.declared_ids.size(), input == grid ? 3u : 2u) << "positions, texture coordinates (and the grid's normals)";
            EXPECT_EQ(p.geometry.points, p.position_count);
            // The decoded face count times 3 must equal the index accessor's count.
            EXPECT_EQ(std::uint64_t(p.geometry.faces) * 3, p.index_count);
            std::array<double, 3> decoded_low{1e300, 1e300, 1e300}, decoded_high{-1e300, -1e300, -1e300};
            for (const auto &position : p.geometry.positions)
                for (int a = 0; a < 3; ++a) {
                    decoded_low[a] = std::min<double>(decoded_low[a], position[a]);
                    decoded_high[a] = std::max<double>(decoded_high[a], position[a]);
                }
            for (int a = 0; a < 3; ++a) {
                // The accessor min and max must equal the decoded extremes to float precision.
                EXPECT_FLOAT_EQ(decoded_low[a], p.min[a]);
                EXPECT_FLOAT_EQ(decoded_high[a], p.max[a]);
                low[a] = std::min(low[a], p.min[a]);
                high[a] = std::max(high[a], p.max[a]);
            }
            points += p.geometry.points;
            faces += p.geometry.faces;
        }
        EXPECT_EQ(draco.result["counts"]["vertices"], points);
        EXPECT_EQ(draco.result["counts"]["faces"], faces);
        EXPECT_EQ(faces, plain.result["counts"]["faces"].get<std::uint64_t>()) << "every triangle kept";
        double extent = 0;
        // extent is the largest axis span of the plain model, and it scales the tolerance below.
        for (int a = 0; a < 3; ++a) extent = std::max(extent, model.max[a] - model.min[a]);
        for (int a = 0; a < 3; ++a) {
            // The union of the primitive bounds must lie within extent/16383 + 1e-6 of the plain
            // model's bounds on each axis.
            EXPECT_NEAR(low[a], model.min[a], extent / 16383 + 1e-6) << "axis " << a;
            EXPECT_NEAR(high[a], model.max[a], extent / 16383 + 1e-6) << "axis " << a;
        }
        if (input == grid) {
            // For the grid, the Draco content must be smaller than a third of the plain content.
            EXPECT_LT(fs::file_size(content) * 3, fs::file_size(plain.output / "model.glb"));
        }
    }
}

}  // namespace
}  // namespace engine_test
