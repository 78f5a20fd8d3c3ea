/*
 * Checks how format names are classified, the companion paths derived for glTF and shapefile
 * outputs, the rules a staged output must meet before it is accepted, and how a finished artifact
 * is measured and reported. Each test builds files in its own TempDir and then asks the
 * output_formats or output_metrics readers about them.
 */
#include <gtest/gtest.h>

#include "artifacts/output_formats.h"
#include "artifacts/output_metrics.h"
#include "core/json.h"
#include "core/files.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

namespace {
// Defaults to one byte, so the file is not empty.
void write_output_file(const std::string &path, const std::string &bytes = "x") {
    ASSERT_TRUE(write_file(path, bytes).ok());
}

// A minimal glTF 2.0 document with one buffer per uri, each claiming one byte.
std::string gltf_with_buffers(std::initializer_list<std::string> uris) {
    Json buffers = Json::array();
    for (const auto &uri : uris)
        buffers.push_back({{"uri", uri}, {"byteLength", 1}});
    return Json{{"asset", {{"version", "2.0"}}}, {"buffers", buffers}}.dump();
}
}  // namespace

// Mixed-case names still match, and unlisted names such as docx also count as single-file outputs,
// but the empty name and a name with a leading space do not.
TEST(OutputFormats, ClassesIgnoreAsciiCaseOnly) {
    for (const char *f : {"glb", "GLB", "Gltf", "SHP", "geojson", "docx", "udbx"})
        EXPECT_TRUE(is_single_file_output(f)) << f;
    for (const char *f : {"3dtiles", "cesium-terrain", "", " glb"})
        EXPECT_FALSE(is_single_file_output(f)) << f;
    // A path with no extension gains ".bin" for its buffer.
    EXPECT_EQ(gltf_paths("model"), (std::vector<std::string>{"model", "model.bin"}));
    // The extension is replaced, in lower case, whatever the input's extension was; index 5 shows
    // that the list holds at least six companions.
    EXPECT_EQ(shapefile_paths("x.SHP")[0], "x.shp");
    EXPECT_EQ(shapefile_paths("roads.geojson")[5], "roads.qpj");
}

TEST(OutputFormats, GltfBufferRules) {
    TempDir dir;
    // Only the literal file a%20b.bin exists, so its uri passes and "a b.bin" fails; DATA:x is an
    // actual file, which is why "DATA:x" passes and "DATA:y" fails.
    write_output_file(dir / "x.bin");
    write_output_file(dir / "a%20b.bin");
    write_output_file(dir / "DATA:x");
    ASSERT_TRUE(create_directories(dir / "sub").ok());
    write_output_file(dir / "sub/x.bin");
    struct Case {
        std::string uri;
        bool valid;
    };
    // Relative paths inside the directory pass. A parent step fails even when it resolves back
    // inside, as in "sub/../x.bin", and so do an absolute path, a query string and an embedded
    // NUL, which is kept by giving the length 7.
    const Case cases[] = {
        {"x.bin", true},       {"./x.bin", true},   {"sub/x.bin", true},     {"a%20b.bin", true},
        {"a b.bin", false},    {"../x.bin", false}, {"sub/../x.bin", false}, {dir / "x.bin", false},
        {"data:", true},       {"DATA:x", true},    {"DATA:y", false},       {"", false},
        {"x.bin?v=1", false},  {std::string("x.bin\0y", 7), false},
    };
    for (const auto &c : cases) {
        write_output_file(dir / "m.gltf", gltf_with_buffers({c.uri}));
        EXPECT_EQ(valid_staged_output(dir / "m.gltf", "GLTF"), c.valid) << c.uri;
    }
    // A single missing buffer fails the whole file.
    write_output_file(dir / "m.gltf", gltf_with_buffers({"x.bin", "missing.bin"}));
    EXPECT_FALSE(valid_staged_gltf(dir / "m.gltf"));
    // The version must be exactly "2.0".
    write_output_file(dir / "m.gltf", R"({"asset":{"version":"2.0.0"},"buffers":[{"uri":"x.bin"}]})");
    EXPECT_FALSE(valid_staged_gltf(dir / "m.gltf"));
    // A buffer with no uri is rejected.
    write_output_file(dir / "m.gltf", R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":4}]})");
    EXPECT_FALSE(valid_staged_gltf(dir / "m.gltf"));
}

TEST(OutputFormats, ShapefileSingleFileAndDirectoryRules) {
    TempDir dir;
    // A shapefile needs shx and dbf beside the shp.
    write_output_file(dir / "a.shp");
    write_output_file(dir / "a.shx");
    EXPECT_FALSE(valid_staged_output(dir / "a.shp", "shp"));  // no dbf
    write_output_file(dir / "a.dbf");
    EXPECT_TRUE(valid_staged_output(dir / "a.shp", "Shp"));    // prj, cpg, qpj optional

    write_output_file(dir / "empty.glb", "");
    // A zero-byte file passes this check; artifact_metrics below refuses it.
    EXPECT_TRUE(valid_staged_output(dir / "empty.glb", "glb"));  // measurement rejects it later
    EXPECT_FALSE(valid_staged_output(dir.path(), "glb"));

    // The marker must be a file, not a directory.
    ASSERT_TRUE(create_directories(dir / "tiles/tileset.json").ok());
    EXPECT_FALSE(valid_staged_output(dir / "tiles", "3dtiles"));
    ASSERT_TRUE(create_directories(dir / "terrain").ok());
    // Each directory format has its own marker: terrain wants layer.json, so tileset.json alone is
    // not enough.
    write_output_file(dir / "terrain/tileset.json");
    EXPECT_FALSE(valid_staged_output(dir / "terrain", "cesium-terrain"));
    write_output_file(dir / "terrain/layer.json");
    EXPECT_TRUE(valid_staged_output(dir / "terrain", "cesium-terrain"));
    EXPECT_FALSE(valid_staged_output(dir / "a.shp", "3dtiles"));
}

TEST(OutputMetrics, CountsContentFilesAndCompletesTheReport) {
    TempDir dir;
    ASSERT_TRUE(create_directories(dir / "t/sub").ok());
    write_output_file(dir / "t/tileset.json", "{}");
    write_output_file(dir / "t/0.b3dm", "123");
    write_output_file(dir / "t/sub/1.B3DM", "45");
    write_output_file(dir / "t/x.glb.tmp", "6");
    write_output_file(dir / "t/.glb", "7");
    // Only .b3dm files count as content, in any case and in subdirectories, but size covers every
    // file: 2 + 3 + 2 + 1 + 1 = 9 bytes.
    auto metrics = artifact_metrics(dir / "t");
    ASSERT_TRUE(metrics.ok());
    EXPECT_EQ(metrics->content_count, 2u);
    EXPECT_EQ(metrics->size_bytes, 9u);

    write_output_file(dir / "zero.glb", "");
    auto empty = artifact_metrics(dir / "zero.glb");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "artifact is empty: " + (dir / "zero.glb"));

    // An empty or non-object report starts from an empty object and gains schema_version 1; the
    // third argument sets both layer_count and tile_count.
    EXPECT_EQ(report_with_metrics("", 5, 1),
              R"({"layer_count":1,"schema_version":1,"size_bytes":5,"success":true,"tile_count":1})");
    EXPECT_EQ(report_with_metrics("[1]", 5, 1),
              R"({"layer_count":1,"schema_version":1,"size_bytes":5,"success":true,"tile_count":1})");
    // An object report keeps its other keys, has success forced to true and its counts replaced,
    // gains no schema_version, and is written with its keys sorted, nested ones included.
    EXPECT_EQ(report_with_metrics(R"({"success":false,"tile_count":99,"z":{"b":1,"a":2}})", 10, 3),
              R"({"layer_count":3,"size_bytes":10,"success":true,"tile_count":3,"z":{"a":2,"b":1}})");
}
