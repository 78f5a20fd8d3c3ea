/*
 * Converts a single model into a one-tile 3D Tiles tileset. The model is imported, checked for
 * finite positions and exported as GLB, then optionally Draco-compressed and read back. It is
 * written out with a tileset.json whose box comes from the positions as written. The output goes
 * to a folder in the staging area, registered with job.staging for the request's output path. The
 * report takes its counts from the GLB that was written, the compressed one when Draco is used.
 */
#include "engine/tiles/model_tileset.h"

#include "engine/common/files.h"
#include "engine/model/draco_meshes.h"
#include "engine/model/model_convert.h"
#include "engine/model/model_import.h"
#include "engine/model/written_bounds.h"
#include "engine/tiles/tileset_json.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

Bounds3 gltf_to_tiles_frame(const Bounds3 &b) {
    Bounds3 out;
    if (b.empty()) return out;
    // Turning glTF's z into -y swaps which end is the minimum: a glTF z of 1..3 becomes a y of
    // -3..-1, so the minimum y comes from max z.
    out.add(b.min[0], -b.max[2], b.min[1]);
    out.add(b.max[0], -b.min[2], b.max[1]);
    return out;
}

Status convert_model_to_tiles(ConversionJob &job) {
    const EngineRequest &request = job.request;
    const auto anchor = TRY(read_anchor(job.params));
    const bool use_draco = TRY(job.params.bool_or("use_draco", false));

    job.progress.report(5, "reading " + request.src_format);
    ImportedModel model = TRY(import_model(request.input_path, job.report.warnings));
    TRY(require_finite_positions(model_stats(model.scene.get())));
    job.progress.report(50, "writing tile content");
    const CheckedGlb glb = TRY(export_checked_glb(model.scene.get(), job.report.warnings));
    // The imported scene is freed here; everything after this works from the GLB.
    model.scene.reset();
    std::string compressed;
    GltfCounts counts = glb.counts;
    // The box holds the positions as written, every transform and rounding applied (with Draco,
    // as decoded), and so do the counts.
    Bounds3 written = TRY(written_bounds(glb.parts));
    if (use_draco) {
        job.progress.report(70, "compressing tile content with Draco");
        compressed = draco_compressed_glb(glb.parts, job.report.warnings);
        const GlbParts parts = TRY(read_glb(compressed));
        counts = TRY(count_gltf(parts.json));
        written = TRY(written_bounds(parts));
    }

    const fs::path dir = job.staging.dir() / "tileset";
    std::error_code ec;
    // An existing tileset folder is not an error for create_directory, but a missing staging
    // folder is, because parents are not created.
    fs::create_directory(dir, ec);
    if (ec) return make_error("cannot create " + dir.string() + ": " + ec.message());
    TRY(write_text_file(dir / "model.glb", use_draco ? std::string_view(compressed) : glb.bytes()));

    const Bounds3 bounds = gltf_to_tiles_frame(written);
    nlohmann::ordered_json root;
    // Without an anchor no transform is written, and the tileset stays in the model's own frame.
    if (anchor) root["transform"] = transform_json(enu_to_ecef(anchor->lon, anchor->lat, anchor->alt));
    root["boundingVolume"] = box_volume(bounds);
    root["geometricError"] = 0.0;  // the one tile holds the full model
    root["refine"] = "REPLACE";
    root["content"] = {{"uri", "model.glb"}};

    nlohmann::ordered_json tileset;
    tileset["asset"] = {{"version", "1.1"}, {"generator", "vaxo-cli"}, {"gltfUpAxis", "Y"}};
    // The tileset's geometric error is the box's full diagonal, which is 0 for an empty model; the
    // root's own error is 0 because it is the only tile.
    tileset["geometricError"] = diagonal(bounds);
    tileset["root"] = root;
    TRY(write_text_file(dir / "tileset.json", tileset.dump(2)));

    job.staging.add(dir, request.output_path);
    add_model_counts(job.report, counts);
    job.report.counts["tiles"] = 1;
    return {};
}

}  // namespace vaxo::engine
