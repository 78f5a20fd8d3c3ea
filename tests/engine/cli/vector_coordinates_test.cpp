// Coordinates of vector outputs: GeoJSON in WGS 84 longitude and latitude (RFC 7946) whatever the
// input's system, KML refused for an input whose system is unknown, and of the shapefile writer's
// complaints about numbers too wide for their field only those that lost something.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "support/fixtures.h"
#include "support/run_engine.h"

namespace engine_test {
namespace {

class VectorCoordinates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        fixture = make_vector_fixture(dir->path() / "in");
        // GDAL writes a shapefile's .prj as ESRI WKT, which names no EPSG code.
        utm_shp = dir->path() / "utm" / "places.shp";
        fs::create_directories(utm_shp.parent_path());
        translate(fixture.geojson, utm_shp, {"-f", "ESRI Shapefile", "-lco", "ENCODING=UTF-8", "-t_srs", "EPSG:32650"});
        nad27 = dir->path() / "nad27.geojson";
        translate(fixture.geojson, nad27, {"-f", "GeoJSON", "-t_srs", "EPSG:4267"});
        // Plain numbers in a shapefile without a .prj: nothing says what they are.
        bare_shp = dir->path() / "bare" / "places.shp";
        fs::create_directories(bare_shp.parent_path());
        translate(fixture.geojson, bare_shp, {"-f", "ESRI Shapefile", "-lco", "ENCODING=UTF-8"});
        fs::remove(bare_shp.parent_path() / "places.prj");
    }
    static void TearDownTestSuite() { dir.reset(); }
    static std::unique_ptr<TempDir> dir;
    static VectorFixture fixture;
    static fs::path utm_shp, nad27, bare_shp;
};
std::unique_ptr<TempDir> VectorCoordinates::dir;
VectorFixture VectorCoordinates::fixture;
fs::path VectorCoordinates::utm_shp, VectorCoordinates::nad27, VectorCoordinates::bare_shp;

// name -> (x, y) of a GeoJSON output, read as plain JSON.
std::map<std::string, std::pair<double, double>> geojson_points(const nlohmann::json &doc) {
    std::map<std::string, std::pair<double, double>> points;
    for (const auto &f : doc["features"]) {
        std::string name;  // "name", or "Name" as a KML reader calls it
        for (const auto &[key, value] : f["properties"].items())
            if ((key == "name" || key == "Name") && value.is_string()) name = value;
        points[name] = {f["geometry"]["coordinates"][0].get<double>(), f["geometry"]["coordinates"][1].get<double>()};
    }
    return points;
}

TEST_F(VectorCoordinates, GeoJsonHoldsWgs84LongitudeAndLatitude) {
    struct Case {
        std::string name, src;
        fs::path input;
        nlohmann::json params;
        double tolerance;
    };
    const std::vector<Case> cases = {
        {"projected shapefile with an ESRI .prj", "shp", utm_shp, nlohmann::json::object(), 1e-6},
        {"GeoJSON in NAD27", "geojson", nad27, nlohmann::json::object(), 1e-3},
        {"csv in web mercator", "csv", fixture.csv, {{"src_epsg", 4326}}, 1e-6},
        {"kml", "kml", fixture.kml, nlohmann::json::object(), 1e-6},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const Conversion c = convert(dir->path(), k.src, "geojson", k.input, "artifact.geojson", k.params);
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        EXPECT_EQ(c.result["warnings"].dump().find("coordinate reference system"), std::string::npos);
        const auto doc = nlohmann::json::parse(read_file(c.output), nullptr, false);
        ASSERT_TRUE(doc.is_object());
        EXPECT_FALSE(doc.contains("crs")) << "longitude and latitude in WGS 84 need no crs member";
        const auto points = geojson_points(doc);
        ASSERT_EQ(points.size(), kPlaces.size());
        for (const auto &place : kPlaces) {
            EXPECT_NEAR(points.at(place.name).first, place.lon, k.tolerance) << place.name;
            EXPECT_NEAR(points.at(place.name).second, place.lat, k.tolerance) << place.name;
        }
    }
}

TEST_F(VectorCoordinates, AnInputWithoutACoordinateSystem) {
    // GeoJSON: written unchanged, and the report says so.
    const Conversion geojson = convert(dir->path(), "shp", "geojson", bare_shp, "artifact.geojson");
    ASSERT_EQ(geojson.run.exit_code, 0) << geojson.run.err;
    EXPECT_NE(geojson.result["warnings"].dump().find("no coordinate reference system"), std::string::npos)
        << geojson.result.dump();
    const auto points = geojson_points(nlohmann::json::parse(read_file(geojson.output)));
    EXPECT_NEAR(points.at(kPlaces[0].name).first, kPlaces[0].lon, 1e-6);

    // KML and KMZ: refused, unless the user names the system.
    for (const std::string dst : {"kml", "kmz"}) {
        SCOPED_TRACE(dst);
        const Conversion refused = convert(dir->path(), "shp", dst, bare_shp, "artifact." + dst);
        EXPECT_NE(refused.run.exit_code, 0);
        ASSERT_TRUE(refused.result.is_object());
        EXPECT_EQ(refused.result["success"], false);
        const std::string error = refused.result.value("error", "");
        EXPECT_NE(error.find("no coordinate reference system"), std::string::npos) << error;
        EXPECT_NE(error.find("src_epsg"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(refused.output));

        const Conversion named = convert(dir->path(), "shp", dst, bare_shp, "artifact." + dst, {{"src_epsg", 4326}});
        EXPECT_EQ(named.run.exit_code, 0) << named.run.err;
    }
}

TEST_F(VectorCoordinates, OnlyNumbersThatChangedInAShapefileAreReported) {
    // 1.5 fits the 24-character field; -1234567890.123456789 does not, but the digits cut off lie
    // beyond a double's precision and it reads back the same; 1e30 is cut to a different number.
    const fs::path wide = dir->path() / "wide.geojson";
    std::ofstream(wide) << R"({"type":"FeatureCollection","features":[
{"type":"Feature","properties":{"v":1.5},"geometry":{"type":"Point","coordinates":[1,2]}},
{"type":"Feature","properties":{"v":-1234567890.123456789},"geometry":{"type":"Point","coordinates":[1,2]}},
{"type":"Feature","properties":{"v":1e30},"geometry":{"type":"Point","coordinates":[1,2]}}]})";
    const Conversion c = convert(dir->path(), "geojson", "shp", wide, "artifact.shp");
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    ASSERT_EQ(c.result["warnings"].size(), 1u) << c.result["warnings"].dump();
    const std::string warning = c.result["warnings"][0];
    EXPECT_NE(warning.find("field v: 1 value"), std::string::npos) << warning;
    EXPECT_NE(warning.find("feature 2"), std::string::npos) << warning;
}

}  // namespace
}  // namespace engine_test
