/*
 * Maps format names to the way their output lies on disk, and checks that a staged engine output
 * is complete. output_format scans one fixed table with ASCII case folded and falls back to a
 * folder marked by tileset.json; every predicate and staged_output_problem go through it. The glTF
 * check parses the document, requires version 2.0 and at least one buffer, and keeps every buffer
 * uri that is not a data uri inside the glTF's own folder. gltf_referenced_files and
 * gltf_uri_paths list the companion files that must travel with a glTF.
 */
#include "artifacts/output_formats.h"

#include "core/files.h"
#include "core/json.h"
#include "core/json_bom.h"
#include "core/paths.h"
#include "core/percent_text.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

struct NamedFormat {
    std::string_view name;
    OutputFormat format;
};

// Fields in order: layout, extension, marker file, folder suffix, previewable. "udb" and "udbx"
// both save as udbx, and only glb, gltf and 3dtiles preview. Lookup returns the first match, so
// each name appears once.
constexpr NamedFormat kFormats[] = {
    {"glb", {OutputLayout::SingleFile, "glb", {}, {}, true}},
    {"gltf", {OutputLayout::GltfWithFiles, "gltf", {}, {}, true}},
    {"udb", {OutputLayout::SingleFile, "udbx", {}, {}, false}},
    {"udbx", {OutputLayout::SingleFile, "udbx", {}, {}, false}},
    {"kml", {OutputLayout::SingleFile, "kml", {}, {}, false}},
    {"kmz", {OutputLayout::SingleFile, "kmz", {}, {}, false}},
    {"shp", {OutputLayout::ShapefileSet, "shp", {}, {}, false}},
    {"geojson", {OutputLayout::SingleFile, "geojson", {}, {}, false}},
    {"docx", {OutputLayout::SingleFile, "docx", {}, {}, false}},
    {"3dtiles", {OutputLayout::Directory, {}, "tileset.json", {}, true}},
    {"cesium-terrain", {OutputLayout::Directory, {}, "layer.json", "terrain", false}},
};

// What any unlisted name gets, the empty string included: a folder that must hold tileset.json,
// with no preview.
constexpr OutputFormat kOtherFormat{OutputLayout::Directory, {}, "tileset.json", {}, false};

}  // namespace

OutputFormat output_format(std::string_view format) {
    // A linear scan of eleven entries that folds case but trims nothing, so "GLB" matches and "
    // glb" does not.
    for (const NamedFormat &entry : kFormats)
        if (ascii_iequals(format, entry.name))
            return entry.format;
    return kOtherFormat;
}

bool is_single_file_output(std::string_view format) { return output_format(format).layout != OutputLayout::Directory; }

bool is_separate_gltf_output(std::string_view format) {
    return output_format(format).layout == OutputLayout::GltfWithFiles;
}

bool is_previewable_format(std::string_view format) { return output_format(format).previewable; }

std::vector<std::string> gltf_paths(std::string_view path) {
    return {std::string(path), with_extension(path, "bin")};
}

std::vector<std::string> shapefile_paths(std::string_view path) {
    auto ext = path_extension(path);
    // A path already ending in .shp in any case is kept as the base; otherwise its extension is
    // replaced by (or given) shp. Every companion derives from that base. The first three, shp,
    // shx and dbf, are the ones staged_output_problem requires.
    std::string base = (ext && ascii_iequals(*ext, "shp")) ? std::string(path) : with_extension(path, "shp");
    std::vector<std::string> out;
    for (const char *companion : {"shp", "shx", "dbf", "prj", "cpg", "qpj"})
        out.push_back(with_extension(base, companion));
    return out;
}

namespace {

// A relative file uri: no leading slash, no ".." anywhere; "./" only as a leading component.
bool is_safe_relative_uri(const std::string &uri) {
    // Rejects an empty uri, a leading slash, and any component equal to ".."; a dotted name such
    // as "a..b" is one ordinary component and passes.
    if (uri.empty() || uri[0] == '/')
        return false;
    for (const auto &part : path_components(uri))
        if (part == "..")
            return false;
    return true;
}

bool is_data_uri(const std::string &uri) { return uri.size() >= 5 && uri.compare(0, 5, "data:") == 0; }

std::optional<Json> read_gltf_document(const std::string &path) {
    auto bytes = read_file(path);
    if (bytes.is_error())
        return std::nullopt;
    // glTF lets readers ignore a leading byte-order mark.
    return try_parse_json(without_utf8_bom(bytes.value()));
}

}  // namespace

// Checks run in this order and the first failure is reported. An unreadable or non-object document
// comes first, told apart by whether a regular file exists. Then a missing asset, a version other
// than exactly "2.0", and a missing or empty buffers array. Then each buffer in turn.
std::optional<std::string> staged_gltf_problem(const std::string &path) {
    const std::string name = file_name(path).value_or(path);
    auto document = read_gltf_document(path);
    if (!document || !document->is_object())
        return is_regular_file(path) ? "the glTF file " + name + " is not a JSON object"
                                     : "no glTF file " + name + " was written";
    auto asset = document->find("asset");
    if (asset == document->end() || !asset->is_object())
        return "the glTF file " + name + " has no asset description";
    auto version = asset->find("version");
    if (version == asset->end() || !version->is_string() || version->get<std::string>() != "2.0")
        return "the glTF file " + name + " is not of version 2.0";
    auto buffers = document->find("buffers");
    if (buffers == document->end() || !buffers->is_array() || buffers->empty())
        return "the glTF file " + name + " names no buffer";
    std::string base = parent_dir(path);
    for (const auto &buffer : *buffers) {
        if (!buffer.is_object())
            return "the glTF file " + name + " has a buffer that is not an object";
        auto uri = buffer.find("uri");
        if (uri == buffer.end() || !uri->is_string())
            return "the glTF file " + name + " has a buffer without a uri";
        std::string text = uri->get<std::string>();
        // Embedded data uris name no file, so there is nothing on disk to check.
        if (is_data_uri(text))
            continue;
        if (!is_safe_relative_uri(text))
            return "the glTF file " + name + " names a buffer outside its folder: " + text;
        // The uri is joined as written, not percent-decoded, so a buffer named "a%20b.bin" must
        // exist under that literal name.
        if (!is_regular_file(join_path(base, text)))
            return "the buffer file " + text + " that " + name + " names was not written";
    }
    return std::nullopt;
}

bool valid_staged_gltf(const std::string &path) { return !staged_gltf_problem(path); }

// Buffers come before images, and a repeated uri keeps only its first place. A document that
// cannot be read or is not an object yields an empty list rather than an error.
std::vector<std::string> gltf_referenced_files(const std::string &gltf_path) {
    std::vector<std::string> files;
    auto document = read_gltf_document(gltf_path);
    if (!document || !document->is_object())
        return files;
    for (const char *section : {"buffers", "images"}) {
        auto list = document->find(section);
        if (list == document->end() || !list->is_array())
            continue;
        for (const auto &item : *list) {
            if (!item.is_object())
                continue;
            auto uri = item.find("uri");
            if (uri == item.end() || !uri->is_string())
                continue;
            std::string text = uri->get<std::string>();
            if (is_data_uri(text) || !is_safe_relative_uri(text))
                continue;
            bool seen = false;
            for (const auto &f : files)
                seen = seen || f == text;
            if (!seen)
                files.push_back(text);
        }
    }
    return files;
}

// For example, "tex%20a.png" gives "tex%20a.png" then "tex a.png", while a uri that decodes to
// "../x" keeps only its written form.
std::vector<std::string> gltf_uri_paths(const std::string &uri) {
    std::vector<std::string> paths{uri};
    std::string decoded = percent_decode_lenient(uri);
    if (decoded != uri && is_safe_relative_uri(decoded))
        paths.push_back(decoded);
    return paths;
}

std::optional<std::string> staged_output_problem(const std::string &path, std::string_view format) {
    OutputFormat entry = output_format(format);
    const std::string name = file_name(path).value_or(path);
    switch (entry.layout) {
    case OutputLayout::GltfWithFiles:
        return staged_gltf_problem(path);
    case OutputLayout::ShapefileSet: {
        auto companions = shapefile_paths(path);
        // Only the shp, shx and dbf parts must exist; prj, cpg and qpj may be absent.
        for (size_t i = 0; i < 3; ++i)
            if (!is_regular_file(companions[i]))
                return "the shapefile part " + file_name(companions[i]).value_or(companions[i]) + " was not written";
        return std::nullopt;
    }
    case OutputLayout::SingleFile:
        if (is_regular_file(path))
            return std::nullopt;
        // A missing path is told apart from some other kind of entry, such as a folder, standing
        // where the file should be.
        return file_kind(path) == FileKind::Missing ? "no output file " + name + " was written"
                                                    : "the output " + name + " is not a regular file";
    case OutputLayout::Directory:
        // Directory layouts leave the switch for the folder checks below.
        break;
    }
    if (!is_directory(path))
        return file_kind(path) == FileKind::Missing ? "no output folder " + name + " was written"
                                                    : "the output " + name + " is not a folder";
    // The marker comes from the table, e.g. layer.json for cesium-terrain and tileset.json for
    // 3dtiles and unknown names.
    if (!is_regular_file(join_path(path, std::string(entry.marker_file))))
        return "the output folder " + name + " holds no " + std::string(entry.marker_file);
    return std::nullopt;
}

bool valid_staged_output(const std::string &path, std::string_view format) {
    return !staged_output_problem(path, format);
}

}  // namespace vaxo
