#pragma once
// The one table of destination formats (how each output lies on disk, what it is saved as, whether
// it previews), read by the worker, staging, export and naming, and the one validity test of a
// staged engine output. Format names compare with ASCII case folded and nothing trimmed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo {

// How a format's output lies on disk.
enum class OutputLayout {
    SingleFile,     // one file
    GltfWithFiles,  // a .gltf beside the buffers and images it names
    ShapefileSet,   // the .shp with its companions (.shx, .dbf, ...)
    Directory,      // a folder holding a marker file
};

struct OutputFormat {
    OutputLayout layout = OutputLayout::Directory;
    std::string_view extension;      // files: what a saved result ends in ("udb" saves as "udbx")
    std::string_view marker_file;    // folders: the file whose presence marks a whole output
    std::string_view folder_suffix;  // folders: the saved folder's suffix; empty: from the name
    bool previewable = false;
};

// The table's entry for `format`; a name it lacks is a folder marked by "tileset.json".
OutputFormat output_format(std::string_view format);

// glb gltf udb udbx kml kmz shp geojson docx; every other name is a directory format.
bool is_single_file_output(std::string_view format);
bool is_separate_gltf_output(std::string_view format);
// glb, gltf, 3dtiles.
bool is_previewable_format(std::string_view format);

// The path itself, then the path with its extension replaced by "bin".
std::vector<std::string> gltf_paths(std::string_view path);
// shp, shx, dbf, prj, cpg, qpj beside the (lower-case) shp base.
std::vector<std::string> shapefile_paths(std::string_view path);

bool valid_staged_output(const std::string &path, std::string_view format);
bool valid_staged_gltf(const std::string &path);
// Why a staged output is not valid, naming its files without their folders; none when it is.
std::optional<std::string> staged_output_problem(const std::string &path, std::string_view format);
std::optional<std::string> staged_gltf_problem(const std::string &path);

// The relative buffer and image uris of a glTF document that name files (data: uris and
// absolute or escaping paths are left out; they are judged by valid_staged_gltf).
std::vector<std::string> gltf_referenced_files(const std::string &gltf_path);

// The relative paths a referenced uri may name, in the order they are tried: as written, then
// percent-decoded (the form a browser asks for) when that differs and stays inside the folder.
std::vector<std::string> gltf_uri_paths(const std::string &uri);

}  // namespace vaxo
