// geojson, shp, kml, kmz, filegdb, csv -> geojson, shp, kml, kmz through GDAL; every output read
// back with GDAL: the same three named places at the same coordinates.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>

#include <gdal.h>
#include <gdal_utils.h>
#include <ogr_api.h>

#include "support/fixtures.h"
#include "support/run_engine.h"

namespace engine_test {
namespace {

// Result of reading one output back: `places` maps each feature's "name" to the X and Y of its
// geometry's first vertex, and `error` stays empty unless GDAL could not open the file.
struct ReadBack {
    std::map<std::string, std::pair<double, double>> places;  // name -> lon, lat
    std::string error;
};

// Goes through every feature of every layer and keeps only those with a "name" field and a
// geometry. A second feature with the same name overwrites the first, so duplicates show up as a
// smaller `places` map.
ReadBack read_places(const fs::path &path) {
    ReadBack out;
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    // On a failed open the map stays empty, and `error` names the path for the assertion message.
    if (!ds) {
        out.error = "GDAL cannot open " + path.string();
        return out;
    }
    for (int i = 0; i < GDALDatasetGetLayerCount(ds); ++i) {
        OGRLayerH layer = GDALDatasetGetLayer(ds, i);
        OGR_L_ResetReading(layer);
        // OGR_L_GetNextFeature returns null after the last feature, which ends the loop. Each
        // feature belongs to the caller and is destroyed once its values are copied.
        while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
            const int field = OGR_F_GetFieldIndex(f, "name");
            OGRGeometryH g = OGR_F_GetGeometryRef(f);
            // For a point, vertex 0 is the point itself. A missing field gives index -1, so that
            // feature is skipped.
            if (field >= 0 && g) out.places[OGR_F_GetFieldAsString(f, field)] = {OGR_G_GetX(g, 0), OGR_G_GetY(g, 0)};
            OGR_F_Destroy(f);
        }
    }
    // Layers belong to the dataset, so closing it once after the loops releases them as well.
    GDALClose(ds);
    return out;
}

// The temporary directory and input fixture are built once for the whole suite and shared by every
// test. Every conversion in this suite writes beneath `dir->path()`.
class VectorConversion : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        fixture = make_vector_fixture(dir->path() / "in");
    }
    static void TearDownTestSuite() { dir.reset(); }
    static std::unique_ptr<TempDir> dir;
    static VectorFixture fixture;
};
// Out-of-class definitions for the static members declared in the fixture.
std::unique_ptr<TempDir> VectorConversion::dir;
VectorFixture VectorConversion::fixture;

// Runs 6 sources by 4 targets, giving 24 conversions, and checks each one in full.
TEST_F(VectorConversion, EverySourceToEveryTarget) {
    for (const std::string src : {"geojson", "shp", "kml", "kmz", "filegdb", "csv"}) {
        for (const std::string dst : {"geojson", "shp", "kml", "kmz"}) {
            // Tags every failure inside this pass with its source and target, e.g. "kml -> shp".
            SCOPED_TRACE(src + " -> " + dst);
            // A csv names no coordinate system of its own; the user gives it.
            const nlohmann::json params = src == "csv" ? nlohmann::json{{"src_epsg", 4326}} : nlohmann::json::object();
            const Conversion c = convert(dir->path(), src, dst, fixture.by_format(src), "artifact." + dst, params);
            ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
            EXPECT_EQ(c.result["success"], true);
            EXPECT_EQ(c.result["counts"]["features"], 3);
            // The substring includes JSON quoting with no spaces, so the progress line must read
            // exactly "message":"writing shp" for a shapefile target.
            EXPECT_NE(read_file(c.attempt_dir / "progress.ndjson").find("\"message\":\"writing " + dst + "\""), std::string::npos);

            auto entries = stray_entries(c.attempt_dir);
            // Sorting makes the comparison independent of the order the entries come back in. The
            // expected shapefile list below is already written in that sorted order.
            std::sort(entries.begin(), entries.end());
            if (dst == "shp") {
                const std::vector<std::string> expected = {"artifact.cpg", "artifact.dbf", "artifact.prj", "artifact.shp",
                                                           "artifact.shx"};
                EXPECT_EQ(entries, expected);
                // Only the first five bytes are compared, so anything after "UTF-8" in the .cpg is
                // ignored.
                EXPECT_EQ(read_file(c.attempt_dir / "artifact.cpg").substr(0, 5), "UTF-8");
            } else {
                EXPECT_EQ(entries, std::vector<std::string>{"artifact." + dst});
            }

            const ReadBack back = read_places(c.output);
            ASSERT_EQ(back.error, "");
            // Equal sizes together with finding every name below means no place was lost,
            // duplicated or added.
            ASSERT_EQ(back.places.size(), kPlaces.size());
            for (const auto &place : kPlaces) {
                auto it = back.places.find(place.name);
                // ASSERT stops the test here, so `it` is never dereferenced at end().
                ASSERT_NE(it, back.places.end()) << place.name;
                // A tolerance of 1e-6 degrees is about 0.1 m on the ground.
                EXPECT_NEAR(it->second.first, place.lon, 1e-6);
                EXPECT_NEAR(it->second.second, place.lat, 1e-6);
            }
        }
    }
}

// The host may stage a kmz under the extension of the wished name (artifact.kml for to "kmz").
TEST_F(VectorConversion, FormatFollowsTheRequestNotTheStagedExtension) {
    const Conversion c = convert(dir->path(), "geojson", "kmz", fixture.geojson, "artifact.kml");
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    // "PK" is the signature at the start of every zip file, so the output is a KMZ whatever its
    // staged name.
    EXPECT_EQ(read_file(c.output).substr(0, 2), "PK") << "a zip archive";
    const fs::path as_kmz = dir->path() / "renamed.kmz";
    // overwrite_existing lets this copy replace a renamed.kmz already in the shared directory.
    fs::copy_file(c.output, as_kmz, fs::copy_options::overwrite_existing);
    EXPECT_EQ(read_places(as_kmz).places.size(), 3u);

    // Letter case of the destination name does not matter, as for the host.
    const Conversion upper = convert(dir->path(), "GeoJSON", "SHP", fixture.geojson, "artifact.shp");
    ASSERT_EQ(upper.run.exit_code, 0) << upper.run.err;
    EXPECT_EQ(read_places(upper.output).places.size(), 3u);
}

TEST_F(VectorConversion, CsvCoordinatesAreInTheSystemTheUserNames) {
    // The places in web mercator metres; src_epsg says so, and KML gets longitude and latitude.
    const fs::path metres = dir->path() / "mercator.csv";
    {
        std::ofstream out(metres);
        // Twelve significant digits keep metres of up to about 2·10⁷ to roughly 1e-4 m. That is
        // far finer than the 1e-6 degree (about 0.1 m) tolerance used below.
        out.precision(12);
        out << "name,x,y\n";
        // x = r·lon·π/180 and y = r·ln(tan(45° + lat/2)). For example, lon 0 and lat 0 give x = 0
        // and y = ln(tan 45°) = ln 1 = 0.
        const double r = 6378137.0, rad = 3.14159265358979323846 / 180.0;
        for (const auto &p : kPlaces)
            out << p.name << "," << r * p.lon * rad << "," << r * std::log(std::tan(45.0 * rad + p.lat * rad / 2)) << "\n";
    }
    const Conversion kml = convert(dir->path(), "csv", "kml", metres, "artifact.kml", {{"src_epsg", 3857}});
    ASSERT_EQ(kml.run.exit_code, 0) << kml.run.err;
    // A correct src_epsg must leave no coordinate reference system warning.
    EXPECT_EQ(kml.result["warnings"].dump().find("coordinate reference system"), std::string::npos);
    const ReadBack back = read_places(kml.output);
    ASSERT_EQ(back.places.size(), kPlaces.size());
    for (const auto &place : kPlaces) {
        EXPECT_NEAR(back.places.at(place.name).first, place.lon, 1e-6);
        EXPECT_NEAR(back.places.at(place.name).second, place.lat, 1e-6);
    }

    const Conversion shp = convert(dir->path(), "csv", "shp", fixture.csv, "artifact.shp", {{"src_epsg", 4326}});
    ASSERT_EQ(shp.run.exit_code, 0) << shp.run.err;
    // Naming the system for a csv must give the shapefile a .prj.
    EXPECT_TRUE(fs::is_regular_file(shp.attempt_dir / "artifact.prj"));

    const Conversion unknown = convert(dir->path(), "csv", "geojson", fixture.csv, "artifact.geojson", {{"src_epsg", 999999}});
    // An EPSG code the engine cannot resolve fails the run. value("error", "") yields "" when the
    // key is absent, so a missing message also fails the check.
    EXPECT_NE(unknown.run.exit_code, 0);
    EXPECT_NE(unknown.result.value("error", "").find("src_epsg"), std::string::npos);
}

TEST_F(VectorConversion, LayerNamesAreNeverTakenForOptions) {
    // A layer named like a translation option must not change the translation: here it would split
    // the multipoint into two points.
    const std::string placemark = R"(<Placemark><name>a</name><MultiGeometry><Point><coordinates>1,2</coordinates></Point>)"
                                  R"(<Point><coordinates>3,4</coordinates></Point></MultiGeometry></Placemark>)";
    const fs::path one = dir->path() / "dash.geojson";
    // The temporary stream is flushed and closed at the end of this statement, before convert
    // reads the file.
    std::ofstream(one) << R"({"type":"FeatureCollection","name":"-explodecollections","features":[{"type":"Feature",)"
                       << R"("properties":{"name":"a"},"geometry":{"type":"MultiPoint","coordinates":[[1,2],[3,4]]}}]})";
    const fs::path two = dir->path() / "dash.kml";
    std::ofstream(two) << R"(<?xml version="1.0" encoding="UTF-8"?><kml xmlns="http://www.opengis.net/kml/2.2"><Document>)"
                       << "<Folder><name>-explodecollections</name>" << placemark << "</Folder>"
                       << "<Folder><name>other</name>" << placemark << "</Folder></Document></kml>";
    // KML gets two folders holding the same placemark, so one of its layers carries the
    // option-like name.
    for (const auto &[src, input] : std::vector<std::pair<std::string, fs::path>>{{"geojson", one}, {"kml", two}}) {
        SCOPED_TRACE(src);
        const Conversion c = convert(dir->path(), src, "shp", input, "artifact.shp");
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        GDALDatasetH ds = GDALOpenEx(c.output.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
        ASSERT_NE(ds, nullptr);
        OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
        // TRUE makes GDAL count the features even when counting is slow.
        EXPECT_EQ(OGR_L_GetFeatureCount(layer, TRUE), 1);
        // wkbFlatten drops any Z or M flag, so a multipoint with heights still compares equal.
        EXPECT_EQ(wkbFlatten(OGR_L_GetGeomType(layer)), wkbMultiPoint);
        GDALClose(ds);
    }
}

TEST_F(VectorConversion, MultiLayerInputToShapefileTakesOneLayerAndSaysSo) {
    // A FileGDB holding two feature classes.
    const fs::path gdb = dir->path() / "two.gdb";
    // The first pass creates two.gdb. The second needs "-update" at the front of the arguments to
    // add layer "second" to it instead of creating the dataset anew.
    for (const char *name : {"first", "second"}) {
        std::vector<std::string> args = {"-f", "OpenFileGDB", "-nln", name};
        if (fs::exists(gdb)) args.insert(args.begin(), "-update");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        // GDALVectorTranslateOptionsNew takes a null-terminated argv. The pointers stay valid
        // because `args` lives until the end of this pass.
        argv.push_back(nullptr);
        GDALDatasetH src = GDALOpenEx(fixture.geojson.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
        GDALVectorTranslateOptions *options = GDALVectorTranslateOptionsNew(argv.data(), nullptr);
        // Translates the single open source into the path, with no existing destination handle.
        GDALDatasetH out = GDALVectorTranslate(gdb.c_str(), nullptr, 1, &src, options, nullptr);
        GDALVectorTranslateOptionsFree(options);
        ASSERT_NE(out, nullptr);
        GDALClose(out);
        GDALClose(src);
    }
    const Conversion shp = convert(dir->path(), "filegdb", "shp", gdb, "artifact.shp");
    ASSERT_EQ(shp.run.exit_code, 0) << shp.run.err;
    // Shapefile output keeps one layer: exactly one warning mentions "2 layers", and only 3
    // features are written.
    ASSERT_EQ(shp.result["warnings"].size(), 1u);
    EXPECT_NE(shp.result["warnings"][0].get<std::string>().find("2 layers"), std::string::npos);
    EXPECT_EQ(shp.result["counts"]["features"], 3);

    const Conversion kml = convert(dir->path(), "filegdb", "kml", gdb, "artifact.kml");
    ASSERT_EQ(kml.run.exit_code, 0) << kml.run.err;
    EXPECT_EQ(kml.result["counts"]["layers"], 2);
    // KML keeps both layers, so 3 + 3 = 6 features.
    EXPECT_EQ(kml.result["counts"]["features"], 6);
}

// KML is written feature by feature as it is read, so its time grows with the number of features
// and no faster: 20,000 points are written in well under a second, where a writer that builds the
// whole document first takes minutes. The run's deadline stands for "linear" here; the benchmark
// measures the speed beside ogr2ogr.
TEST_F(VectorConversion, ManyFeaturesToKmlAndKmzAreWrittenInOnePass) {
    // The places form a grid: lon = (i % 3600)·0.1 − 179.95 and lat = (i / 3600)·0.1. For example,
    // i = 3601 gives (−179.85, 0.1), and i = 19999 gives (19.95, 0.5).
    constexpr int kCount = 20000;
    const fs::path many = dir->path() / "many.geojson";
    {
        std::ofstream out(many);
        out << R"({"type":"FeatureCollection","features":[)";
        for (int i = 0; i < kCount; ++i)
            out << (i ? "," : "") << R"({"type":"Feature","properties":{"name":"p)" << i << R"(","n":)" << i
                << R"(},"geometry":{"type":"Point","coordinates":[)" << (i % 3600) * 0.1 - 179.95 << ","
                << (i / 3600) * 0.1 << "]}}";
        out << "]}";
    }
    RunLimits limits;
    // The limit passed to convert for each target.
    limits.deadline = std::chrono::seconds(60);
    for (const std::string dst : {"kml", "kmz"}) {
        SCOPED_TRACE(dst);
        const Conversion c = convert(dir->path(), "geojson", dst, many, "artifact." + dst, nlohmann::json::object(), limits);
        // Checked before the exit code, so a run cut off by the deadline is reported as a timeout,
        // with its seconds.
        ASSERT_FALSE(c.run.timed_out) << "still writing after " << c.run.seconds << " s";
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        EXPECT_EQ(c.result["counts"]["features"], kCount);
        // The KML inside the KMZ, read by the same streaming reader.
        const std::string kml = dst == "kmz" ? "/vsizip/" + c.output.string() + "/doc.kml" : c.output.string();
        const char *const drivers[] = {"KML", nullptr};
        GDALDatasetH ds = GDALOpenEx(kml.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers, nullptr, nullptr);
        ASSERT_NE(ds, nullptr) << kml;
        GIntBig features = 0;
        // Features are summed over all layers, so the total holds however the writer groups them.
        for (int i = 0; i < GDALDatasetGetLayerCount(ds); ++i) features += OGR_L_GetFeatureCount(GDALDatasetGetLayer(ds, i), TRUE);
        GDALClose(ds);
        EXPECT_EQ(features, kCount);
    }
}

}  // namespace
}  // namespace engine_test
