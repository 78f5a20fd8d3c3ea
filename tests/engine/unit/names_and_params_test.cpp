// Format names, path extensions and parameter reading.

#include <gtest/gtest.h>


#include <filesystem>

#include "engine/common/file_names.h"
#include "engine/common/files.h"
#include "engine/common/params.h"
#include "engine/formats/directions.h"
#include "engine/formats/format_names.h"
#include "support/run_engine.h"

namespace vaxo::engine {
namespace {

TEST(FormatNames, CanonicalNamesAndDetection) {
    // Surrounding spaces and a leading dot are dropped, and case is folded.
    EXPECT_EQ(canonical_format("  .GLB "), "glb");
    // Aliases map onto one canonical name, as JSON does onto geojson and .gdb onto filegdb.
    EXPECT_EQ(canonical_format("JSON"), "geojson");
    EXPECT_EQ(canonical_format(".gdb"), "filegdb");
    EXPECT_EQ(canonical_format("3DTiles"), "3dtiles");
    EXPECT_EQ(format_from_path("/d/city.GeoJSON"), "geojson");
    // A folder format is still recognised with a trailing slash.
    EXPECT_EQ(format_from_path("/d/data.gdb/"), "filegdb");
    EXPECT_EQ(format_from_path("/d/dem.TIF"), "geotiff");
    // A file name that is only a dot and an extension has no format, just like a name with no
    // extension.
    EXPECT_EQ(format_from_path("/d/.glb"), "");
    EXPECT_EQ(format_from_path("/d/noext"), "");
    // Every direction is reachable through the canonical names it lists.
    for (const auto &d : directions()) {
        EXPECT_EQ(canonical_format(d.source), d.source);
        // find_direction is expected to return the table's own entry, so the pointers compare
        // equal.
        EXPECT_EQ(find_direction(d.source, d.target), &d);
    }
}

TEST(Paths, ExtensionsFollowTheLastDotOfTheLastComponent) {
    // A dot in a folder name is not an extension.
    EXPECT_EQ(extension_of("/a.b/model"), "");
    EXPECT_EQ(extension_of("/a/.glb"), "");
    EXPECT_EQ(extension_of("/a/x.tar.gz"), "gz");
    EXPECT_EQ(replace_extension("/a/model.gltf", "bin"), "/a/model.bin");
    // With no extension, the new one is appended, even under a folder whose name has a dot; the
    // old extension's case does not matter when it is replaced.
    EXPECT_EQ(replace_extension("/a/artifact", "bin"), "/a/artifact.bin");
    EXPECT_EQ(replace_extension("/a.b/artifact", "bin"), "/a.b/artifact.bin");
    EXPECT_EQ(replace_extension("/a/x.SHP", "shx"), "/a/x.shx");
}

TEST(Params, DefaultsRangesAndTypes) {
    const Params params(nlohmann::json{{"n", 5000},     {"f", 2.0},          {"text", "12"}, {"nothing", nullptr},
                                       {"flag", true}, {"fraction", 12.5}, {"big", 1e30},
                                       {"huge", 18446744073709550616ull}});
    // int_or takes the key, the default, and then the lowest and highest values allowed.
    EXPECT_EQ(*params.int_or("n", 1, 1000, 10000), 5000);
    EXPECT_EQ(*params.int_or("f", 1, 0, 10), 2) << "a whole float is a whole number";
    EXPECT_EQ(*params.int_or("nothing", 7, 0, 10), 7) << "null means the default";
    EXPECT_EQ(*params.int_or("absent", 7, 0, 10), 7);
    // The error names the key and the value it read.
    EXPECT_NE(params.int_or("n", 1, 1, 10).error().find("n is out of range: 5000"), std::string::npos);
    EXPECT_NE(params.int_or("text", 1, 0, 100).error().find("must be a whole number"), std::string::npos);
    // A fraction is refused, and so is a whole float far beyond the integer range.
    EXPECT_FALSE(params.int_or("fraction", 1, 0, 100).ok());
    EXPECT_FALSE(params.int_or("big", 1, 0, 100).ok());
    EXPECT_NE(params.int_or("huge", 1, 1000, 5000000).error().find("out of range: 18446744073709550616"), std::string::npos)
        << "never wrapped round into the range";
    // optional_float refuses text, gives the number inside an optional when it is in range, and
    // refuses one outside the range.
    EXPECT_FALSE(params.optional_float("text", 0, 100).ok());
    EXPECT_EQ(params.optional_float("fraction", 0, 100)->value(), 12.5);
    EXPECT_FALSE(params.optional_float("fraction", 0, 10).ok());
    EXPECT_TRUE(*params.bool_or("flag", false));
    // bool_or accepts only a boolean, not a number.
    EXPECT_FALSE(params.bool_or("n", false).ok());
    // A non-object params value reads as empty.
    EXPECT_EQ(*Params(nlohmann::json::array()).int_or("n", 3, 0, 10), 3);
}

TEST(Paths, TextsNameFilesNotTheirFolders) {
    namespace fs = std::filesystem;
    // The texts use real paths under a temporary folder whose name has a space, so a path must be
    // removed whole, spaces included.
    engine_test::TempDir dir;
    const fs::path base = dir.path();
    fs::create_directories(base / "a folder");
    const std::string place = (base / "a folder").string();
    struct Case {
        std::string text, expected;
    };
    const std::vector<Case> cases = {
        {"Unable to open " + place + "/no_shx.shx or " + place + "/no_shx.SHX.", "Unable to open no_shx.shx or no_shx.SHX."},
        {"ERROR parsing kml " + place + "/x.kml :no element found", "ERROR parsing kml x.kml :no element found"},
        {place + "/y.kmz is not a valid kmz file", "y.kmz is not a valid kmz file"},
        {"'/vsizip/" + place + "/z.kmz/doc.kml' cannot be read", "'z.kmz/doc.kml' cannot be read"},
        {"write /gone/away/artifact.geojson: No space left", "write artifact.geojson: No space left"},
        // Slashes that open no path stay.
        {"1/2 of N/A, a / b, /", "1/2 of N/A, a / b, /"},
        {"nothing to see", "nothing to see"},
    };
    for (const Case &k : cases) EXPECT_EQ(file_names_only(k.text), k.expected) << k.text;
}

}  // namespace
}  // namespace vaxo::engine
