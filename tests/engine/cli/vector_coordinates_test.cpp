// Coordinates of vector outputs: GeoJSON in WGS 84 longitude and latitude (RFC 7946) whatever the
// input's system, KML refused for an input whose system is unknown, and of the shapefile writer's
// complaints about numbers too wide for their field only those that lost something.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>

#include <ogr_srs_api.h>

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

// The vertices of every geometry of a GeoJSON output, feature by feature, read as plain JSON.
std::vector<std::vector<std::array<double, 2>>> geojson_vertices(const nlohmann::json &doc) {
    std::vector<std::vector<std::array<double, 2>>> out;
    std::function<void(const nlohmann::json &, std::vector<std::array<double, 2>> &)> collect =
        [&](const nlohmann::json &c, std::vector<std::array<double, 2>> &into) {
            if (c.is_array() && c.size() >= 2 && c[0].is_number()) into.push_back({c[0].get<double>(), c[1].get<double>()});
            else if (c.is_array())
                for (const auto &item : c) collect(item, into);
        };
    for (const auto &f : doc["features"]) {
        out.emplace_back();
        if (f["geometry"].is_object()) collect(f["geometry"]["coordinates"], out.back());
    }
    return out;
}

// Projected coordinates (a UTM zone, in metres) in an input that names no coordinate system, or in
// GeoJSON and KML, which are read as longitude and latitude whatever they hold: GeoJSON's writer
// would cut every such geometry away at the antimeridian and KML's refuse it. The run fails and
// names src_epsg, as KML does for an input without a system; given src_epsg, each geometry is
// written where GDAL puts it. Coordinates that plainly are longitude and latitude still convert.
TEST_F(VectorCoordinates, ProjectedCoordinatesReadAsLongitudeAndLatitudeFailNamingSrcEpsg) {
    const fs::path in = dir->path() / "projected";
    fs::create_directories(in);
    const std::string square = "[[400000,4700000],[400500,4700000],[400500,4700500],[400000,4700500],[400000,4700000]]";
    const fs::path geojson = in / "block.geojson";
    std::ofstream(geojson) << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"block"},)"
                              R"("geometry":{"type":"Polygon","coordinates":[)" << square << "]}}]}";
    // One feature of longitude and latitude first: a writer that empties only some still loses them.
    const fs::path mixed = in / "mixed.geojson";
    std::ofstream(mixed) << R"({"type":"FeatureCollection","features":[)"
                            R"({"type":"Feature","properties":{"name":"near"},"geometry":{"type":"Point","coordinates":[13.79,42.45]}},)"
                            R"({"type":"Feature","properties":{"name":"block"},"geometry":{"type":"Polygon","coordinates":[)"
                         << square << "]}}]}";
    const fs::path shp = in / "shp" / "block.shp";
    fs::create_directories(shp.parent_path());
    translate(geojson, shp, {"-f", "ESRI Shapefile"});
    fs::remove(shp.parent_path() / "block.prj");
    const fs::path kmz = in / "block.kmz", gdb = in / "block.gdb", csv = in / "block.csv";
    translate(geojson, kmz, {"-f", "LIBKML"});
    translate(shp, gdb, {"-f", "OpenFileGDB", "-nln", "block"});
    std::ofstream(csv) << "name,wkt\nblock,\"POLYGON ((400000 4700000,400500 4700000,400500 4700500,400000 4700500,400000 4700000))\"\n";

    // Where GDAL puts the square's corners, of UTM zone 33N.
    OGRSpatialReferenceH utm = OSRNewSpatialReference(nullptr), wgs84 = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(utm, 32633);
    OSRImportFromEPSG(wgs84, 4326);
    OSRSetAxisMappingStrategy(wgs84, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH to_wgs84 = OCTNewCoordinateTransformation(utm, wgs84);
    std::vector<std::array<double, 2>> corners;
    for (const auto &[x, y] : std::vector<std::pair<double, double>>{{400000, 4700000}, {400500, 4700000}, {400500, 4700500}, {400000, 4700500}}) {
        double lon = x, lat = y;
        OCTTransform(to_wgs84, 1, &lon, &lat, nullptr);
        corners.push_back({lon, lat});
    }
    OCTDestroyCoordinateTransformation(to_wgs84);
    OSRDestroySpatialReference(utm);
    OSRDestroySpatialReference(wgs84);

    struct Case {
        std::string name, src, dst;
        fs::path input;
    };
    const std::vector<Case> cases = {
        {"GeoJSON without crs", "geojson", "geojson", geojson},
        {"GeoJSON without crs, one feature in longitude and latitude", "geojson", "geojson", mixed},
        {"shapefile without .prj", "shp", "geojson", shp},
        {"its KMZ copy", "kmz", "geojson", kmz},
        {"its FileGDB copy", "filegdb", "geojson", gdb},
        {"its csv copy", "csv", "geojson", csv},
        {"GeoJSON without crs to KML", "geojson", "kml", geojson},
        {"GeoJSON without crs to KMZ", "geojson", "kmz", geojson},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const Conversion refused = convert(dir->path(), k.src, k.dst, k.input, "artifact." + k.dst);
        EXPECT_NE(refused.run.exit_code, 0);
        ASSERT_TRUE(refused.result.is_object()) << refused.run.err;
        EXPECT_EQ(refused.result["success"], false);
        const std::string error = refused.result.value("error", "");
        EXPECT_NE(error.find("src_epsg"), std::string::npos) << error;
        EXPECT_NE(error.find("longitude and latitude"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(refused.output));

        const Conversion named = convert(dir->path(), k.src, k.dst, k.input, "artifact." + k.dst, {{"src_epsg", 32633}});
        ASSERT_EQ(named.run.exit_code, 0) << named.result.dump();
        EXPECT_EQ(named.result["warnings"].dump().find("coordinate reference system"), std::string::npos);
        if (k.dst != "geojson") continue;
        const auto features = geojson_vertices(nlohmann::json::parse(read_file(named.output)));
        ASSERT_EQ(features.size(), k.input == mixed ? 2u : 1u);
        const auto &block = features.back();
        ASSERT_EQ(block.size(), 5u) << "the polygon keeps its shape";
        // The KMZ copy holds other numbers: GDAL's KML writer moved its "longitudes" by 360°.
        if (k.src == "kmz") continue;
        for (const auto &v : block) {
            double nearest = 1e300;
            for (const auto &c : corners) nearest = std::min(nearest, std::hypot(v[0] - c[0], v[1] - c[1]));
            EXPECT_LT(nearest, 1e-7) << v[0] << ", " << v[1];
        }
    }

    // Longitude and latitude in inputs that name no system still convert, saying what was done.
    const fs::path lon_lat_csv = in / "lonlat.csv";
    std::ofstream(lon_lat_csv) << "name,wkt\nblock,\"POLYGON ((13.78 42.44,13.79 42.44,13.79 42.45,13.78 42.44))\"\n";
    for (const auto &[src, input] : std::vector<std::pair<std::string, fs::path>>{{"csv", lon_lat_csv}, {"shp", bare_shp}}) {
        SCOPED_TRACE(src + " in longitude and latitude");
        const Conversion c = convert(dir->path(), src, "geojson", input, "artifact.geojson");
        ASSERT_EQ(c.run.exit_code, 0) << c.result.dump();
        const std::string warnings = c.result["warnings"].dump();
        EXPECT_NE(warnings.find("written as WGS 84 longitude and latitude"), std::string::npos) << warnings;
        EXPECT_EQ(warnings.find("unchanged"), std::string::npos) << warnings;
        EXPECT_EQ(warnings.find("Assuming"), std::string::npos) << warnings;
        for (const auto &feature : geojson_vertices(nlohmann::json::parse(read_file(c.output)))) EXPECT_FALSE(feature.empty());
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
