/*
 * Checks the naming helpers for converted outputs. File formats map, ignoring case, to an
 * extension, and folder formats map to a suffix instead. User text is cleaned into a name of
 * letters and numbers from any script. Defaults for a save dialog are built from these pieces. A
 * dialog choice, given as a plain path or a file URL, resolves to a local path.
 */
#include <gtest/gtest.h>

#include "delivery/output_naming.h"

namespace vaxo {
namespace {

TEST(OutputNaming, ExtensionsAndFolderSuffixes) {
    // Extensions come out lowercase, and udb maps to the extension udbx.
    EXPECT_EQ(output_extension("GLB"), "glb");
    EXPECT_EQ(output_extension("udb"), "udbx");
    EXPECT_EQ(output_extension("Shp"), "shp");
    // A folder format such as 3dtiles has no file extension, and neither does an empty format.
    EXPECT_EQ(output_extension("3dtiles"), std::nullopt);
    EXPECT_EQ(output_extension(""), std::nullopt);

    EXPECT_EQ(directory_output_suffix("3dtiles"), "3dtiles");
    // A known format gets a fixed suffix; otherwise dots become dashes with case kept, and text
    // with nothing usable falls back to converted.
    EXPECT_EQ(directory_output_suffix("CESIUM-TERRAIN"), "terrain");
    EXPECT_EQ(directory_output_suffix("My.Format"), "My-Format");
    EXPECT_EQ(directory_output_suffix("..."), "converted");
    EXPECT_EQ(directory_output_suffix(""), "converted");
}

TEST(OutputNaming, SuggestedNamesKeepLettersAndNumbersOfEveryScript) {
    struct Case {
        const char *in;
        std::optional<std::string> out;
    } cases[] = {
        {"My Model (2)", "My Model -2"},
        {"城市.模型", "城市-模型"},
        {"  _-city-_  ", "city"},
        {"a..b", "a--b"},
        {"Ⅻ²", "Ⅻ²"},  // a letter number and an other number
        {"model\xff", "model"},  // an invalid byte becomes one replacement, then a trimmed "-"
        {"!!!", std::nullopt},
        {"", std::nullopt},
    };
    // nullopt means no letter or number survived, as with "!!!" or an empty string.
    for (const auto &c : cases)
        EXPECT_EQ(optional_suggested_name(c.in), c.out) << c.in;
}

TEST(OutputNaming, SaveDialogDefaults) {
    // The cleaned name takes the format's extension, so udb gives .udbx.
    EXPECT_EQ(suggested_output_file_name("My Model (2)", std::nullopt, "udb"), "My Model -2.udbx");
    EXPECT_EQ(suggested_output_file_name("", std::string("result.glb"), "glb"), "result.glb");
    // "()" cleans to nothing, so the name comes from the file name with its leading dot trimmed.
    EXPECT_EQ(suggested_output_file_name("()", std::string(".hidden"), "glb"), "hidden.glb");
    // With no usable name and no extension, both fallbacks apply: converted plus .dat.
    EXPECT_EQ(suggested_output_file_name("", std::nullopt, "3dtiles"), "converted.dat");

    auto full = suggested_output_location(std::string("/data/out/result.glb"));
    EXPECT_EQ(full.start_directory, "/data/out");
    EXPECT_EQ(full.file_name, "result.glb");
    auto bare = suggested_output_location(std::string("result.glb"));
    EXPECT_EQ(bare.start_directory, std::nullopt);
    EXPECT_EQ(bare.file_name, "result.glb");
    // Tabs and the ideographic space count as blank, so neither part is suggested.
    auto blank = suggested_output_location(std::string(" \t\u3000"));
    EXPECT_EQ(blank.start_directory, std::nullopt);
    EXPECT_EQ(blank.file_name, std::nullopt);
    // Surrounding spaces and the trailing slash are dropped before splitting, so the last folder
    // becomes the file name.
    auto trailing = suggested_output_location(std::string("  /data/out/  "));
    EXPECT_EQ(trailing.start_directory, "/data");
    EXPECT_EQ(trailing.file_name, "out");
    // A trailing .. gives a start directory but no file name.
    auto up = suggested_output_location(std::string("/data/.."));
    EXPECT_EQ(up.start_directory, "/data");
    EXPECT_EQ(up.file_name, std::nullopt);
    auto root = suggested_output_location(std::string("/"));
    EXPECT_EQ(root.start_directory, std::nullopt);
    EXPECT_EQ(root.file_name, std::nullopt);
    EXPECT_EQ(suggested_output_location(std::nullopt).file_name, std::nullopt);
}

TEST(OutputNaming, FolderDestinationsForDirectoryFormats) {
    // A destination is the folder, then the cleaned name, a dash and the format suffix.
    EXPECT_EQ(directory_output_destination("/x", "city", "3dtiles"), "/x/city-3dtiles");
    EXPECT_EQ(directory_output_destination("/x", "city", "CESIUM-TERRAIN"), "/x/city-terrain");
    EXPECT_EQ(directory_output_destination("/x", "?!", "3dtiles"), "/x/converted-3dtiles");
    // A trailing slash on the folder is not doubled, and an empty format gives the converted
    // suffix.
    EXPECT_EQ(directory_output_destination("/x/", "city", ""), "/x/city-converted");
}

TEST(OutputNaming, SelectedPathsFromPathsAndFileUrls) {
    // In these cases, invalid bytes in a plain path are replaced and percent escapes are decoded.
    // The host localhost is accepted in any case, while a query or fragment is dropped and a lone
    // % is kept.
    struct Case {
        DialogChoice choice;
        std::string expected;  // empty: the conversion fails
    } cases[] = {
        {DialogChoice::path("/data/a b.glb"), "/data/a b.glb"},
        {DialogChoice::path("/data/\xff.glb"), "/data/\xEF\xBF\xBD.glb"},
        {DialogChoice::url("file:///data/a%20b/%E5%9F%8E.glb"), "/data/a b/城.glb"},
        {DialogChoice::url("file://localhost/data/x"), "/data/x"},
        {DialogChoice::url("file://LOCALHOST/data/x?q=1#f"), "/data/x"},
        {DialogChoice::url("file:///data/100%"), "/data/100%"},
        {DialogChoice::url("file:///"), "/"},
        {DialogChoice::url("file://server/share/x"), ""},
        {DialogChoice::url("mailto:someone"), ""},
        {DialogChoice::url("not a url"), ""},
    };
    // An empty expected value marks a case that must fail: another host, a non-file scheme or text
    // that is not a URL.
    for (const auto &c : cases) {
        auto path = selected_path(c.choice);
        if (c.expected.empty()) {
            ASSERT_FALSE(path.ok()) << c.choice.text;
            // Every refusal produces this same message, whatever the cause.
            EXPECT_EQ(path.error(), "resolve selected path: URL is not a valid path");
        } else {
            ASSERT_TRUE(path.ok()) << c.choice.text;
            EXPECT_EQ(path.value(), c.expected);
        }
    }
}

}  // namespace
}  // namespace vaxo
