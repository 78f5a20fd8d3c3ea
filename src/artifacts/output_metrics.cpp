/*
 * Measures a staged output in one walk_output pass, adding up its bytes and counting the files
 * whose extension marks them as content. The walk's rules hold here too: links and special files
 * end it with an error. report_with_metrics then writes those numbers into the engine's JSON
 * report.
 */
#include "artifacts/output_metrics.h"
#include "artifacts/output_walk.h"

#include <limits>

#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

// Clamps instead of wrapping: a total of max minus 10 plus 20 stays at max.
void saturating_add(uint64_t &total, uint64_t amount) {
    total = (std::numeric_limits<uint64_t>::max() - total < amount) ? std::numeric_limits<uint64_t>::max()
                                                                     : total + amount;
}

const OutputWalkTexts kMeasureTexts{"inspect artifact ", "artifact is neither a file nor a directory: "};

}  // namespace

bool is_content_file_name(std::string_view name) {
    auto ext = path_extension(name);
    // The extension must be valid UTF-8 and is compared after ASCII lowering, so "TILE.B3DM"
    // counts and a name without an extension does not.
    if (!ext || !is_valid_utf8(*ext))
        return false;
    std::string lower = ascii_lower(*ext);
    for (const char *content : {"glb", "gltf", "b3dm", "i3dm", "pnts", "cmpt", "terrain"})
        if (lower == content)
            return true;
    return false;
}

Result<OutputMetrics> artifact_metrics(const std::string &staged_path) {
    OutputMetrics metrics;
    TRY(walk_output(staged_path, kMeasureTexts, [&](const std::string &path, const struct stat &info) -> Status {
        saturating_add(metrics.size_bytes, static_cast<uint64_t>(info.st_size));
        if (auto name = file_name(path); name && is_content_file_name(*name))
            saturating_add(metrics.content_count, 1);
        return {};
    }));
    // An empty folder, or one holding only zero-byte files, is refused as empty.
    if (metrics.size_bytes == 0)
        return make_error("artifact is empty: " + staged_path);
    return metrics;
}

std::string report_with_metrics(std::string_view engine_text, uint64_t size_bytes, uint64_t content_count) {
    auto parsed = try_parse_json(engine_text);
    // Text that does not parse or is not an object is replaced, not merged. An object keeps its
    // other keys while these four are overwritten, and tile_count and layer_count both receive the
    // content count.
    Json report = (parsed && parsed->is_object()) ? *parsed : Json{{"schema_version", 1}, {"success", true}};
    report["success"] = true;
    report["size_bytes"] = size_bytes;
    report["tile_count"] = content_count;
    report["layer_count"] = content_count;
    return dump_compact(report);
}

}  // namespace vaxo
