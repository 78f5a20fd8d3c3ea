// "info --engine-manifest": one JSON value on standard output, exit 0, directions the page accepts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "support/run_engine.h"

namespace engine_test {
namespace {

// The format names of the page's format table.
const std::set<std::string> kPageFormats = {
    "glb", "gltf", "fbx", "obj", "eff", "osgb", "osg", "osgt", "s3m", "s3mb", "udbx", "udb", "udd",
    "filegdb", "geojson", "shp", "las", "laz", "csv", "geotiff", "3dtiles", "cesium-terrain", "kml", "kmz", "pdf", "docx"};

TEST(Manifest, PrintsOneJsonValueWithWorkingDirections) {
    const EngineRun run = run_engine({"info", "--engine-manifest"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // A single run must finish within five seconds.
    EXPECT_LT(run.seconds, 5.0);
    // A parse error yields a discarded value instead of an exception, so the output can be printed
    // when parsing fails.
    const auto manifest = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(manifest.is_discarded()) << run.out;
    ASSERT_TRUE(manifest.is_object());

    std::set<std::string> inputs, outputs;
    for (const auto &name : manifest["formats"]["inputs"]) inputs.insert(name.get<std::string>());
    for (const auto &name : manifest["formats"]["outputs"]) outputs.insert(name.get<std::string>());
    // Every format named in the manifest, as input or output, must be one the page's table lists.
    for (const auto &name : inputs) EXPECT_TRUE(kPageFormats.count(name)) << name;
    for (const auto &name : outputs) EXPECT_TRUE(kPageFormats.count(name)) << name;

    const auto &directions = manifest["metadata"]["capability_directions"];
    ASSERT_TRUE(directions.is_array());
    std::set<std::string> ids;
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto &d : directions) {
        // The implicit conversions to string throw if a field is missing or is not a string, which
        // fails the test.
        const std::string source = d["source"], target = d["target"], status = d["status"];
        EXPECT_TRUE(inputs.count(source)) << source;
        EXPECT_TRUE(outputs.count(target)) << target;
        // Only these three states are accepted.
        EXPECT_TRUE(status == "released" || status == "validated" || status == "implemented") << status;
        EXPECT_TRUE(d["via"].is_array());
        EXPECT_TRUE(d["validation"].is_string());
        // insert reports false for an id already seen, which marks a repeated id.
        EXPECT_TRUE(ids.insert(d["id"].get<std::string>()).second) << "duplicate id " << d["id"];
        pairs.emplace(source, target);
    }
    // Directions that the manifest must offer.
    const std::vector<std::pair<std::string, std::string>> required = {
        {"obj", "glb"},  {"fbx", "gltf"},     {"glb", "3dtiles"}, {"gltf", "3dtiles"}, {"csv", "3dtiles"},
        {"las", "3dtiles"}, {"geojson", "shp"}, {"shp", "kmz"},  {"filegdb", "geojson"}, {"csv", "kml"},
        {"kmz", "shp"},  {"kml", "geojson"}, {"geotiff", "cesium-terrain"}};
    for (const auto &pair : required) EXPECT_TRUE(pairs.count(pair)) << pair.first << " -> " << pair.second;
    // Directions the engine cannot perform are never offered.
    EXPECT_FALSE(pairs.count({"laz", "3dtiles"}));
    EXPECT_FALSE(pairs.count({"obj", "shp"}));
}

TEST(Manifest, RejectsUnknownCommandLines) {
    // Each command line is wrong: info without its flag, --request without a value, an unknown
    // verb, and probe.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"info"}, {"convert", "--request"}, {"frobnicate"}, {"probe", "--input", "x"}}) {
        const EngineRun run = run_engine(args);
        // The first argument is enough to tell the failing case apart in the output.
        EXPECT_NE(run.exit_code, 0) << args[0];
        EXPECT_FALSE(run.err.empty());
    }
}

// The host reads the manifest at every start: that run loads neither the conversions' module nor
// the libraries only conversions need.
TEST(RunsModule, TheManifestRunLoadsNoConversionLibrary) {
    ::setenv("LD_DEBUG", "files", 1);
    const EngineRun run = run_engine({"info", "--engine-manifest"});
    ::unsetenv("LD_DEBUG");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // libc is loaded by any run, so finding it shows the report was printed; without it, the
    // absence checks below would pass without proving anything.
    ASSERT_NE(run.err.find("libc.so"), std::string::npos) << "the loader's report of what it loaded";
    for (const char *library : {"libassimp", "libdraco", "libminizip", "vaxo-runs.so", "vaxo-gdal.so"})
        EXPECT_EQ(run.err.find(library), std::string::npos) << library;
}

// A conversion whose module is missing still ends in a failure report saying so.
TEST(RunsModule, AConversionWithoutItsModuleEndsInAFailureReport) {
    TempDir dir;
    // The program is copied alone into an empty directory, so nothing else it might load sits
    // beside it.
    const fs::path program = dir / "vaxo-cli";
    fs::copy_file(VAXO_CLI_PATH, program);
    fs::permissions(program, fs::perms::owner_all);
    const fs::path result = dir / "result.json";
    // No request.json is written to the directory; the expected error is still the module one. All
    // three streams are redirected, so only the exit status and result.json are checked.
    const std::string command = program.string() + " convert --request " + (dir / "request.json").string() +
                                " --result " + result.string() + " </dev/null >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // The exit status must be exactly 1, not merely non-zero.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const auto doc = nlohmann::json::parse(read_file(result), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << read_file(result);
    // The default of true makes a missing "success" key fail this check.
    EXPECT_EQ(doc.value("success", true), false);
    EXPECT_NE(doc.value("error", "").find("cannot load the engine's runs module"), std::string::npos) << doc.dump();
}

}  // namespace
}  // namespace engine_test
