// The format table and its readers: every name (case folded) finds its entry, and for every
// layout the worker's staged path is what the staged-output check then accepts.
#include <gtest/gtest.h>

#include "artifacts/output_formats.h"
#include "core/files.h"
#include "core/paths.h"
#include "jobs/attempt_workspace.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

namespace {

// One row per format name, with what the table should answer for it and where the worker stages a
// result requested as "result.out"; names are given in mixed case on purpose, and " glb" keeps its
// leading space, so it gets the directory entry with a tileset.json marker rather than the glb
// one.
struct FormatCase {
    const char *name;
    OutputLayout layout;
    const char *extension;
    const char *marker_file;
    bool previewable;
    const char *staged_name;  // what the worker stages a result named "result.out" as
};

const FormatCase kCases[] = {
    {"glb", OutputLayout::SingleFile, "glb", "", true, "artifact.out"},
    {"GLTF", OutputLayout::GltfWithFiles, "gltf", "", true, "result.out"},
    {"udb", OutputLayout::SingleFile, "udbx", "", false, "artifact.out"},
    {"Shp", OutputLayout::ShapefileSet, "shp", "", false, "artifact.shp"},
    {"geojson", OutputLayout::SingleFile, "geojson", "", false, "artifact.out"},
    {"3DTiles", OutputLayout::Directory, "", "tileset.json", true, "artifact"},
    {"cesium-terrain", OutputLayout::Directory, "", "layer.json", false, "artifact"},
    {"pointcloud-tiles", OutputLayout::Directory, "", "tileset.json", false, "artifact"},
    {" glb", OutputLayout::Directory, "", "tileset.json", false, "artifact"},
};

// Writes what a finished engine leaves at `staged` for a result of `layout`.
void write_staged(const std::string &staged, const FormatCase &format) {
    // Builds the smallest staged output each layout's check accepts, so the test can show that the
    // check fails before this and passes after it.
    switch (format.layout) {
    case OutputLayout::SingleFile:
        // ASSERT in a void helper only leaves the helper, so a failed write lets the caller go on
        // to a failing valid_staged_output check.
        ASSERT_TRUE(write_file(staged, "x").ok());
        break;
    case OutputLayout::GltfWithFiles:
        // For the staged path result.out this writes result.bin, the file named by the single
        // buffer uri below, with the byteLength of 1 matching the one byte "x".
        ASSERT_TRUE(write_file(with_extension(staged, "bin"), "x").ok());
        ASSERT_TRUE(write_file(staged, R"({"asset":{"version":"2.0"},"buffers":[{"uri":"result.bin","byteLength":1}]})").ok());
        break;
    case OutputLayout::ShapefileSet:
        // shp, shx and dbf are the companions the check needs; the others are optional.
        for (const char *companion : {"shp", "shx", "dbf"})
            ASSERT_TRUE(write_file(with_extension(staged, companion), "x").ok());
        break;
    case OutputLayout::Directory:
        ASSERT_TRUE(create_directories(staged).ok());
        // The marker comes from the table row, so tileset.json for 3D tiles and layer.json for
        // terrain.
        ASSERT_TRUE(write_file(join_path(staged, format.marker_file), "{}").ok());
        break;
    }
}

}  // namespace

TEST(OutputFormatTable, EachNameFindsItsEntryAndTheStagedOutputItDescribesIsAccepted) {
    for (const FormatCase &format : kCases) {
        SCOPED_TRACE(format.name);
        OutputFormat entry = output_format(format.name);
        EXPECT_EQ(entry.layout, format.layout);
        EXPECT_EQ(entry.extension, format.extension);
        EXPECT_EQ(entry.marker_file, format.marker_file);
        EXPECT_EQ(entry.previewable, format.previewable);
        // Single-file means every layout except Directory, so glTF and shapefile sets also count.
        EXPECT_EQ(is_single_file_output(format.name), format.layout != OutputLayout::Directory);
        EXPECT_EQ(is_previewable_format(format.name), format.previewable);

        // A fresh directory per row, so nothing from an earlier row can satisfy the empty check
        // below.
        TempDir dir;
        ConversionRequest request{"/in/model.obj", "result.out", format.name, std::nullopt};
        std::string staged = staged_output_path(dir.path(), request);
        EXPECT_EQ(staged, join_path(dir.path(), format.staged_name));
        EXPECT_FALSE(valid_staged_output(staged, format.name)) << "nothing is staged yet";
        write_staged(staged, format);
        EXPECT_TRUE(valid_staged_output(staged, format.name));
    }
}
