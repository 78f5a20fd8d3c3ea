// "probe --input P --output O": a JSON document about the input; non-zero with an error document.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "support/fixtures.h"
#include "support/run_engine.h"

namespace engine_test {
namespace {

// Runs the probe command and hands back its exit code through exit_code. The result is whatever
// JSON was written to output. Text that does not parse becomes a null json value rather than an
// exception, so the is_object check in the error test catches it.
nlohmann::json probe(const fs::path &input, const fs::path &output, int &exit_code) {
    const EngineRun run = run_engine({"probe", "--input", input.string(), "--output", output.string()});
    exit_code = run.exit_code;
    // With allow_exceptions set to false, bad JSON gives a discarded value instead of throwing.
    auto doc = nlohmann::json::parse(read_file(output), nullptr, false);
    return doc.is_discarded() ? nlohmann::json() : doc;
}

TEST(Probe, DescribesVectorModelAndPointInputs) {
    TempDir dir;
    const auto vectors = make_vector_fixture(dir / "vectors");
    const auto models = make_model_fixture(dir / "models");
    const auto cloud = make_cloud(500, 1);
    const fs::path las = write_las(dir / "cloud.las", cloud, 4, 7);
    int exit_code = -1;

    const auto shp = probe(vectors.shp, dir / "shp.json", exit_code);
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(shp["format"], "shp");
    // The reported size must equal the byte count of the shapefile on disk exactly.
    EXPECT_EQ(shp["size_bytes"], fs::file_size(vectors.shp));
    ASSERT_EQ(shp["layers"].size(), 1u);
    EXPECT_EQ(shp["layers"][0]["feature_count"], 3);
    EXPECT_EQ(shp["layers"][0]["geometry_type"], "Point");
    EXPECT_EQ(shp["layers"][0]["crs"]["id"], "EPSG:4326");
    ASSERT_EQ(shp["layers"][0]["bounds"].size(), 4u);
    // Of the four bounds values, only the first is compared, to within 1e-6.
    EXPECT_NEAR(shp["layers"][0]["bounds"][0].get<double>(), 113.2644, 1e-6);

    const auto gdb = probe(vectors.filegdb, dir / "gdb.json", exit_code);
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(gdb["format"], "filegdb");
    EXPECT_EQ(gdb["layers"][0]["name"], "places");

    const auto obj = probe(models.obj, dir / "obj.json", exit_code);
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(obj["format"], "obj");
    EXPECT_EQ(obj["meshes"], 1);
    EXPECT_GT(obj["vertices"].get<int>(), 0);
    EXPECT_EQ(obj["bounds"]["max"][2], kBoxMax[2]);

    // The LAS file was written above from 500 generated points, so the probe must report that
    // count along with its point format and version.
    const auto pc = probe(las, dir / "las.json", exit_code);
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(pc["points"], 500);
    EXPECT_EQ(pc["point_format"], 7);
    EXPECT_EQ(pc["version"], "1.4");
}

TEST(Probe, UnreadableInputGivesAnErrorDocument) {
    TempDir dir;
    // Inside a folder with a blank, which must not survive in any text either.
    const fs::path place = dir / "a folder";
    // The directory is created empty, so it matches no known format.
    fs::create_directories(place / "plain folder");
    std::ofstream(place / "broken.glb") << "nope";
    std::ofstream(place / "data.xyz") << "1 2 3";
    std::ofstream(place / "empty.csv") << "";
    // The GeoJSON fixture is turned into a shapefile and then its .shx is deleted, so the error
    // must name the missing index file.
    translate(make_vector_fixture(dir / "vectors").geojson, place / "no_shx.shp", {"-f", "ESRI Shapefile"});
    fs::remove(place / "no_shx.shx");
    // An empty expected text only requires some error, because find("") matches at position 0.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {place / "missing.geojson", "input not found"},
        {place / "broken.glb", ""},
        {place / "data.xyz", "unknown input format: data.xyz"},
        {place / "plain folder", "input is a directory of no known format: plain folder"},
        {place / "empty.csv", "csv input holds no readable rows: empty.csv"},
        {place / "no_shx.shp", "no_shx.shx"},
    };
    for (const auto &[input, expected] : cases) {
        // The code starts at 0 so that EXPECT_NE only passes if the probe really returned
        // non-zero.
        int exit_code = 0;
        // Each case gets its own output file named after its input, so no document overwrites
        // another.
        const auto doc = probe(input, dir / (input.filename().string() + ".json"), exit_code);
        EXPECT_NE(exit_code, 0) << input;
        ASSERT_TRUE(doc.is_object()) << input;
        EXPECT_EQ(doc["success"], false);
        const std::string error = doc["error"].get<std::string>();
        EXPECT_FALSE(error.empty());
        EXPECT_NE(error.find(expected), std::string::npos) << error;
        // The input by its name, never its place.
        EXPECT_EQ(doc["path"], input.filename().string());
        // No field anywhere in the document may contain the temporary directory's full path.
        EXPECT_EQ(doc.dump().find(dir.path().string()), std::string::npos) << doc.dump();
    }
}

}  // namespace
}  // namespace engine_test
