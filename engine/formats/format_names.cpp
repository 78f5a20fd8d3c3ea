/*
 * Maps names that users type, and file paths, to the engine's canonical format names. It also
 * tells which formats are written as one file rather than as a directory.
 */
#include "engine/formats/format_names.h"

#include <array>

#include "engine/common/files.h"

namespace vaxo::engine {

std::string canonical_format(std::string_view name) {
    // Trims ASCII whitespace from both ends first, then any leading dots, then lowercases. For
    // example " .JSON " becomes "json" and so "geojson", and an all-blank name gives an empty
    // string.
    std::size_t begin = 0, end = name.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (begin < end && blank(name[begin])) ++begin;
    while (end > begin && blank(name[end - 1])) --end;
    while (begin < end && name[begin] == '.') ++begin;
    std::string text = lower_ascii(std::string(name.substr(begin, end - begin)));
    if (text == "json") return "geojson";
    if (text == "gdb") return "filegdb";
    return text;
}

std::string format_from_path(const std::filesystem::path &path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::string ext = lower_ascii(extension_of(text));
    // Aliases are settled first: both tif and tiff give geotiff, and both json and geojson give
    // geojson.
    if (ext == "tif" || ext == "tiff") return "geotiff";
    if (ext == "gdb") return "filegdb";
    if (ext == "json" || ext == "geojson") return "geojson";
    static constexpr std::array<std::string_view, 10> plain = {"glb", "gltf", "obj", "fbx", "las",
                                                               "laz", "csv", "shp", "kml", "kmz"};
    for (auto name : plain)
        if (ext == name) return ext;
    // Any other extension, or none, answers empty.
    return {};
}

// Expects a name that is already canonical: the match is exact, so "GLB" or ".glb" answer false.
bool is_single_file_format(std::string_view canonical) {
    static constexpr std::array<std::string_view, 9> single = {"glb", "gltf", "udb",     "udbx", "kml",
                                                               "kmz", "shp",  "geojson", "docx"};
    for (auto name : single)
        if (canonical == name) return true;
    return false;
}

}  // namespace vaxo::engine
