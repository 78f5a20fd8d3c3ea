// Failures: non-zero exit, a clear error in result.json and on standard error, and nothing left at
// the output path (no half-written output, no working files).

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <tuple>

#include "support/fixtures.h"
#include "support/run_engine.h"

namespace engine_test {
namespace {

// Each test reads the same inputs, built once for the whole suite under one temporary directory.
class Failures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        models = make_model_fixture(dir->path() / "models");
        vectors = make_vector_fixture(dir->path() / "vectors");
        // One cloud feeds both the CSV and the LAS input, and every corrupt LAS below starts as a
        // copy of that good LAS.
        const auto cloud = make_cloud(3000, 3);
        csv = write_cloud_csv(dir->path() / "cloud.csv", cloud, true);
        las = write_las(dir->path() / "cloud.las", cloud, 2, 3);

        truncated_las = dir->path() / "truncated.las";
        const std::string whole = read_file(las);
        // Only the first half of the bytes is kept: a LAS of 2N bytes leaves N, so the point
        // records end early.
        std::ofstream(truncated_las, std::ios::binary) << whole.substr(0, whole.size() / 2);
        laz = dir->path() / "packed.las";
        std::string packed = whole;
        // Only the top bit of byte 104 is set. The "laz records in a las file" case expects this
        // file to be reported as compressed.
        packed[104] = static_cast<char>(packed[104] | 0x80);
        std::ofstream(laz, std::ios::binary) << packed;
        garbage_glb = dir->path() / "garbage.glb";
        std::ofstream(garbage_glb) << "this is not a model";
        garbage_geojson = dir->path() / "garbage.geojson";
        // The array is never closed, so the text ends in the middle of the document.
        std::ofstream(garbage_geojson) << "{\"type\": \"FeatureCollection\", \"features\": [";
        no_coordinates = dir->path() / "table.csv";
        // Neither column can serve as a coordinate, so the engine has no position for any row.
        std::ofstream(no_coordinates) << "name,count\na,1\nb,2\n";
        nan_scale_las = dir->path() / "nan-scale.las";
        std::string nan_scale = whole;
        const double nan = std::nan("");
        std::memcpy(nan_scale.data() + 139, &nan, sizeof nan);  // the y scale
        std::ofstream(nan_scale_las, std::ios::binary) << nan_scale;
        // A z scale of 0 puts every point on one spot; an x scale of 1e9 (for 0.001) sends the
        // points some 1e14 m beyond the bounds the header gives.
        for (const auto &[path, at, scale] : std::vector<std::tuple<fs::path *, int, double>>{
                 {&zero_scale_las, 147, 0.0}, {&huge_scale_las, 131, 1e9}}) {
            *path = dir->path() / (scale == 0 ? "zero-scale.las" : "huge-scale.las");
            // Each corruption starts from a fresh copy of the good file, so every file has exactly
            // one fault.
            std::string corrupt = whole;
            std::memcpy(corrupt.data() + at, &scale, sizeof scale);
            std::ofstream(*path, std::ios::binary) << corrupt;
        }
        short_header_las = dir->path() / "short-header.las";
        std::string short_header = whole;
        short_header[94] = 0;  // header size 0 with the points at offset 0: the header read as points
        short_header[95] = 0;
        std::memset(short_header.data() + 96, 0, 4);
        std::ofstream(short_header_las, std::ios::binary) << short_header;
        // A GLB whose JSON chunk claims some 4 GB in a file of a few hundred bytes.
        lying_glb = dir->path() / "lying.glb";
        // A copy of the good GLB fixture, with only the four bytes at offset 12 replaced.
        std::string lying = read_file(models.glb);
        const std::uint32_t claimed = 0xF0000000u;
        std::memcpy(lying.data() + 12, &claimed, 4);
        std::ofstream(lying_glb, std::ios::binary) << lying;
        points_obj = dir->path() / "points.obj";
        // Four vertices and no face; the failure case expects the engine to count them and to call
        // the input a point cloud.
        std::ofstream(points_obj) << "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 5 5\n";
        nan_obj = dir->path() / "nan.obj";
        // The third vertex has a NaN y and the fourth an infinite x, and faces use both, so the
        // geometry reaches the check for finite numbers.
        std::ofstream(nan_obj) << "v 0 0 0\nv 1 0 0\nv 0 nan 0\nv inf 1 0\nf 1 2 3\nf 1 2 4\n";
        mixed_geojson = dir->path() / "mixed.geojson";
        // One point and one polygon, which no single shapefile type can hold together; the error
        // names the point shapefile the engine was writing.
        std::ofstream(mixed_geojson) << R"({"type":"FeatureCollection","features":[
            {"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[1,2]}},
            {"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]}}]})";
        // A FIFO with a .csv name: it is neither a regular file nor a directory. The case expects
        // the engine to refuse it, not to read from it.
        pipe_csv = dir->path() / "pipe.csv";
        ::mkfifo(pipe_csv.c_str(), 0600);
        // GDAL names the files it cannot read with their folders; a folder with a blank in it.
        const fs::path place = dir->path() / "a folder";
        fs::create_directories(place);
        no_shx = place / "no_shx.shp";
        // A good shapefile is written first, then its .shx index is deleted, so only the index is
        // missing.
        translate(vectors.geojson, no_shx, {"-f", "ESRI Shapefile"});
        fs::remove(place / "no_shx.shx");
        cut_kml = place / "cut.kml";
        const std::string kml = read_file(vectors.kml);
        // Half of a valid KML, so the XML stops in the middle.
        std::ofstream(cut_kml) << kml.substr(0, kml.size() / 2);
        not_kmz = place / "not.kmz";
        // Plain text under a .kmz name, so it is not a zip archive.
        std::ofstream(not_kmz) << "no archive";
    }
    // Releasing the TempDir after the last test of the suite ends the shared inputs' lifetime.
    static void TearDownTestSuite() { dir.reset(); }
    static std::unique_ptr<TempDir> dir;
    static ModelFixture models;
    static VectorFixture vectors;
    static fs::path csv, las, truncated_las, laz, garbage_glb, garbage_geojson, no_coordinates, nan_scale_las, nan_obj,
        pipe_csv, mixed_geojson, short_header_las, points_obj, lying_glb, no_shx, cut_kml, not_kmz, zero_scale_las,
        huge_scale_las;
};
// Static data members declared in the class, and not inline, need one definition outside it.
std::unique_ptr<TempDir> Failures::dir;
ModelFixture Failures::models;
VectorFixture Failures::vectors;
fs::path Failures::csv, Failures::las, Failures::truncated_las, Failures::laz, Failures::garbage_glb,
    Failures::garbage_geojson, Failures::no_coordinates, Failures::nan_scale_las, Failures::nan_obj, Failures::pipe_csv,
    Failures::mixed_geojson, Failures::short_header_las, Failures::points_obj, Failures::lying_glb, Failures::no_shx,
    Failures::cut_kml, Failures::not_kmz, Failures::zero_scale_las, Failures::huge_scale_las;

// Each case must fail with its own error text in both result.json and standard error. The error
// must not contain the temporary directory's path, nothing may exist at the output path, and the
// attempt directory must hold no stray entries.
TEST_F(Failures, FailedRunsReportAndLeaveNoOutput) {
    struct Case {
        std::string name, src, dst;
        fs::path input;
        std::string output;
        nlohmann::json params;
        std::string expected;  // part of the error text
    };
    // Empty parameters, for cases whose error depends only on the direction or the input.
    const nlohmann::json none = nlohmann::json::object();
    const std::vector<Case> cases = {
        {"unsupported direction", "obj", "shp", models.obj, "artifact.shp", none, "unsupported conversion: obj -> shp"},
        {"compressed point cloud format", "laz", "3dtiles", las, "artifact", none, "unsupported conversion: laz -> 3dtiles"},
        {"missing input", "geojson", "kml", dir->path() / "nowhere.geojson", "artifact.kml", none, "input not found"},
        {"gltf named like its own buffer", "obj", "gltf", models.obj, "artifact.bin", none, "leaves no name for its buffer file"},
        {"model that is no model", "glb", "gltf", garbage_glb, "artifact", none, "cannot read model"},
        {"broken geojson", "geojson", "shp", garbage_geojson, "artifact.shp", none, "cannot read geojson input"},
        {"truncated las", "las", "3dtiles", truncated_las, "artifact", none, "truncated"},
        {"laz records in a las file", "las", "3dtiles", laz, "artifact", none, "compressed"},
        {"csv without coordinates", "csv", "geojson", no_coordinates, "artifact.geojson", none, "no coordinate columns"},
        {"points per tile too small", "csv", "3dtiles", csv, "artifact", {{"max_points_per_tile", 10}}, "max_points_per_tile is out of range"},
        {"points per tile as text", "las", "3dtiles", las, "artifact", {{"max_points_per_tile", "5000"}}, "max_points_per_tile must be a whole number"},
        {"level zero", "csv", "3dtiles", csv, "artifact", {{"max_level", 0}}, "max_level is out of range"},
        {"level too deep", "csv", "3dtiles", csv, "artifact", {{"max_level", 21}}, "max_level is out of range"},
        {"latitude beyond the pole", "obj", "3dtiles", models.obj, "artifact", {{"anchor_lon", 10}, {"anchor_lat", 100}}, "anchor_lat is out of range"},
        {"longitude alone", "glb", "3dtiles", models.glb, "artifact", {{"anchor_lon", 10}}, "must be given together"},
        {"unknown coordinate system", "csv", "3dtiles", csv, "artifact", {{"src_epsg", 999999}}, "src_epsg"},
        {"las scale that is no number", "las", "3dtiles", nan_scale_las, "artifact", none, "not a finite number"},
        {"las scale of zero", "las", "3dtiles", zero_scale_las, "artifact", none, "LAS header holds a z scale of 0"},
        {"las scale far too large", "las", "3dtiles", huge_scale_las, "artifact", none, "far outside the bounds its header gives"},
        {"las header size below any version's", "las", "3dtiles", short_header_las, "artifact", none, "shorter than any LAS version allows"},
        {"model positions that are no numbers", "obj", "3dtiles", nan_obj, "artifact", none, "not finite numbers"},
        {"vertices without faces", "obj", "glb", points_obj, "artifact.glb", none, "4 vertices and no faces, which makes it a point cloud"},
        {"GLB chunk longer than the file", "glb", "glb", lying_glb, "artifact.glb", none, "past the file's end"},
        {"model positions that are no numbers, to glb", "obj", "glb", nan_obj, "artifact.glb", none, "not finite numbers"},
        {"points and polygons in one shapefile", "geojson", "shp", mixed_geojson, "artifact.shp", none, "to point shapefile"},
        // The host shapes the output by the destination name with only its case folded: an alias
        // or a blank makes it a folder format, so the engine must not write a file for it.
        {"destination named by an alias", "geojson", "json", vectors.geojson, "artifact", none, "unsupported conversion: geojson -> json"},
        {"destination with a blank", "obj", " glb", models.obj, "artifact", none, "unsupported conversion: obj ->  glb"},
        {"a pipe named like a csv file", "csv", "3dtiles", pipe_csv, "artifact", none, "neither a file nor a folder"},
        {"shapefile without its index", "shp", "geojson", no_shx, "artifact.geojson", none, "Unable to open no_shx.shx"},
        {"kml cut short", "kml", "geojson", cut_kml, "artifact.geojson", none, "cut.kml"},
        {"kmz that is no archive", "kmz", "geojson", not_kmz, "artifact.geojson", none, "not.kmz is not a valid kmz file"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // convert runs the engine in a fresh attempt directory under the suite's folder and
        // returns the exit status, the parsed result and the output path.
        const Conversion c = convert(dir->path(), k.src, k.dst, k.input, k.output, k.params);
        EXPECT_NE(c.run.exit_code, 0);
        ASSERT_TRUE(c.result.is_object()) << "result.json written";
        EXPECT_EQ(c.result["success"], false);
        const std::string error = c.result.value("error", "");
        EXPECT_NE(error.find(k.expected), std::string::npos) << error;
        EXPECT_NE(c.run.err.find(k.expected), std::string::npos) << c.run.err;
        // Files are named, never placed: the text reaches agents that may learn names only.
        EXPECT_EQ(error.find(dir->path().string()), std::string::npos) << error;
        // Warnings are checked too, since a path could reach the report there instead of in the
        // error.
        EXPECT_EQ(c.result["warnings"].dump().find(dir->path().string()), std::string::npos) << c.result["warnings"];
        // symlink_status is used, so a dangling link at the output path still counts as output
        // left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.output)));
        EXPECT_EQ(stray_entries(c.attempt_dir), std::vector<std::string>{});
    }
}

// How many times the file is opened while `run` runs. Closes are watched as well: inotify folds
// an event into an identical one still unread, and an open is then always followed by a close.
int opens_of(const fs::path &file, const std::function<void()> &run) {
    // The descriptor is non-blocking, so the read loop below stops once the queue is empty instead
    // of waiting for more events.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Closes that follow a read-only open are watched too; an open is then never merged into the
    // previous open. On failure the test is marked failed and -1 is returned, which no real count
    // equals.
    if (watch < 0 || ::inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) {
        ADD_FAILURE() << "cannot watch " << file;
        return -1;
    }
    // The events collect in the queue while the engine runs and are counted only afterwards.
    run();
    int opens = 0;
    alignas(inotify_event) char events[4096];
    // Each read returns whole events, so the loop never splits one; read returns -1 once the queue
    // is empty.
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            opens += (event->mask & IN_OPEN) != 0;
            // Each record is the fixed header plus the len bytes of name that follow it.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    ::close(watch);
    return opens;
}

// A model that is refused is read once, as one that converts is: telling why it was refused
// never costs a second read.
TEST_F(Failures, ARefusedModelIsReadNoMoreThanAConvertedOne) {
    const fs::path triangle = dir->path() / "triangle.obj";
    // The same four vertices as points.obj plus one face, so the file converts and is read the
    // same way.
    std::ofstream(triangle) << "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 5 5\nf 1 2 3\n";
    Conversion refused, converted;
    const int refused_opens = opens_of(points_obj, [&] { refused = convert(dir->path(), "obj", "glb", points_obj, "artifact.glb"); });
    const int converted_opens = opens_of(triangle, [&] { converted = convert(dir->path(), "obj", "glb", triangle, "artifact.glb"); });
    ASSERT_NE(refused.run.exit_code, 0);
    ASSERT_EQ(converted.run.exit_code, 0) << converted.run.err;
    EXPECT_GT(converted_opens, 0);
    // Equal counts show that finding the reason for the refusal costs no extra open.
    EXPECT_EQ(refused_opens, converted_opens);
}

// A second run in the same attempt directory, with a request the first run made successfully, must
// remove the shapefile the first run left there.
TEST_F(Failures, AFailedRunRemovesAnOlderOutputAtThePath) {
    const Conversion ok = convert(dir->path(), "geojson", "shp", vectors.geojson, "artifact.shp");
    ASSERT_EQ(ok.run.exit_code, 0) << ok.run.err;
    // Run again in the same attempt directory with an input that fails.
    nlohmann::json request = nlohmann::json::parse(read_file(ok.attempt_dir / "request.json"));
    // Only the input path changes, so the output and the rest of the request are what the first
    // run used.
    request["input"]["path"] = garbage_geojson.string();
    std::ofstream(ok.attempt_dir / "request.json") << request.dump(2);
    const EngineRun run = run_engine({"convert", "--request", (ok.attempt_dir / "request.json").string(), "--result",
                                      (ok.attempt_dir / "result.json").string()});
    EXPECT_NE(run.exit_code, 0);
    // No entries may be left: neither the old output nor files from the failed run.
    EXPECT_EQ(stray_entries(ok.attempt_dir), std::vector<std::string>{});
}

// The conversion itself succeeds; only writing the report fails.
TEST_F(Failures, AResultThatCannotBeWrittenFailsTheRun) {
    const Conversion ok = convert(dir->path(), "geojson", "geojson", vectors.geojson, "artifact.geojson");
    ASSERT_EQ(ok.run.exit_code, 0) << ok.run.err;
    // The same conversion again, with a folder where result.json is to go.
    fs::remove(ok.attempt_dir / "result.json");
    // A directory named result.json cannot be opened as a file, so writing the result fails.
    fs::create_directory(ok.attempt_dir / "result.json");
    const EngineRun run = run_engine({"convert", "--request", (ok.attempt_dir / "request.json").string(), "--result",
                                      (ok.attempt_dir / "result.json").string()});
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find("cannot write result"), std::string::npos) << run.err;
    // The output is removed, since no report claims that it succeeded.
    EXPECT_FALSE(fs::exists(ok.output)) << "no output without a report of its success";
}

TEST_F(Failures, UnreadableRequestStillWritesAResult) {
    struct Case {
        std::string name, text, expected;
    };
    const std::vector<Case> cases = {
        {"not json", "{ not json", "not valid JSON"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "JSON text begins with a byte-order mark"},
        // Refused before any value is built, however deep.
        {"nested too deep", "{\"params\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "JSON nesting is deeper than 128 levels"},
    };
    // Each case gets its own attempt directory, numbered from 1.
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path attempt = dir->path() / ("bad-request-" + std::to_string(++n));
        fs::create_directories(attempt);
        std::ofstream(attempt / "request.json") << k.text;
        const EngineRun run = run_engine({"convert", "--request", (attempt / "request.json").string(), "--result",
                                          (attempt / "result.json").string()});
        EXPECT_NE(run.exit_code, 0);
        EXPECT_FALSE(run.err.empty());
        // Parsing without exceptions yields a discarded value when the file is missing or broken,
        // so the is_object check fails cleanly.
        const auto result = nlohmann::json::parse(read_file(attempt / "result.json"), nullptr, false);
        ASSERT_TRUE(result.is_object());
        EXPECT_EQ(result["success"], false);
        EXPECT_NE(result["error"].get<std::string>().find(k.expected), std::string::npos) << result["error"];
        // Whoever wrote the text, the report names the request file, not its folder.
        EXPECT_EQ(result["error"].get<std::string>().find(attempt.string()), std::string::npos) << result["error"];
    }
}

}  // namespace
}  // namespace engine_test
