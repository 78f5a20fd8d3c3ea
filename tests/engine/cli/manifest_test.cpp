// "info --engine-manifest": one JSON value on standard output, exit 0, directions the page accepts.

#include <gtest/gtest.h>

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
    EXPECT_LT(run.seconds, 5.0);
    const auto manifest = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(manifest.is_discarded()) << run.out;
    ASSERT_TRUE(manifest.is_object());

    std::set<std::string> inputs, outputs;
    for (const auto &name : manifest["formats"]["inputs"]) inputs.insert(name.get<std::string>());
    for (const auto &name : manifest["formats"]["outputs"]) outputs.insert(name.get<std::string>());
    for (const auto &name : inputs) EXPECT_TRUE(kPageFormats.count(name)) << name;
    for (const auto &name : outputs) EXPECT_TRUE(kPageFormats.count(name)) << name;

    const auto &directions = manifest["metadata"]["capability_directions"];
    ASSERT_TRUE(directions.is_array());
    std::set<std::string> ids;
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto &d : directions) {
        const std::string source = d["source"], target = d["target"], status = d["status"];
        EXPECT_TRUE(inputs.count(source)) << source;
        EXPECT_TRUE(outputs.count(target)) << target;
        EXPECT_TRUE(status == "released" || status == "validated" || status == "implemented") << status;
        EXPECT_TRUE(d["via"].is_array());
        EXPECT_TRUE(d["validation"].is_string());
        EXPECT_TRUE(ids.insert(d["id"].get<std::string>()).second) << "duplicate id " << d["id"];
        pairs.emplace(source, target);
    }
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
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"info"}, {"convert", "--request"}, {"frobnicate"}, {"probe", "--input", "x"}}) {
        const EngineRun run = run_engine(args);
        EXPECT_NE(run.exit_code, 0) << args[0];
        EXPECT_FALSE(run.err.empty());
    }
}

}  // namespace
}  // namespace engine_test
