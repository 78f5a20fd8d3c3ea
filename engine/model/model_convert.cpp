/*
 * Converts an imported model to GLB or glTF files in the job's staging folder. export_checked_glb
 * exports the scene, rereads the GLB, restores small node transforms and mends the JSON, and
 * counts the result; convert_model imports, checks positions, calls it, then writes one GLB or a
 * glTF with a separate buffer and records the counts.
 */
#include "engine/model/model_convert.h"

#include "engine/common/files.h"
#include "engine/model/document_for_gltf.h"
#include "engine/model/small_transforms.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

Result<CheckedGlb> export_checked_glb(aiScene *scene, std::vector<std::string> &warnings) {
    // Taken from the scene before export so they can be written back into the exported JSON.
    const SmallTransforms small = small_transforms(*scene);
    CheckedGlb glb{TRY(export_glb(scene)), {}, {}, {}};
    auto parts = read_glb(glb.bytes());
    if (!parts) return make_error("the model as written is not valid glTF: " + parts.error());
    TRY(put_back_small_transforms(parts->json, small));
    if (TRY(fit_document_to_gltf(parts->json, warnings)) || !small.empty()) {
        // The parts are read again from the new bytes, so their binary view points into rewritten
        // and not into the blob.
        glb.rewritten = write_glb(parts->json, parts->bin);
        parts = read_glb(glb.rewritten);
        if (!parts) return make_error("the model as written is not valid glTF: " + parts.error());
    }
    auto counts = count_gltf(parts->json);
    if (!counts) return make_error("the model as written is not valid glTF: " + counts.error());
    glb.parts = std::move(*parts);
    glb.counts = *counts;
    return glb;
}

Status convert_model(ConversionJob &job) {
    const EngineRequest &request = job.request;
    job.progress.report(5, "reading " + request.src_format);
    ImportedModel model = TRY(import_model(request.input_path, job.report.warnings));
    TRY(require_finite_positions(model_stats(model.scene.get())));
    job.progress.report(50, "writing " + request.dst_format);
    const CheckedGlb glb = TRY(export_checked_glb(model.scene.get(), job.report.warnings));
    // Only the GLB bytes are needed from here on, so the scene's memory is released before
    // writing.
    model.scene.reset();

    const fs::path output(request.output_path);
    const fs::path staged_main = job.staging.dir() / output.filename();
    if (request.dst_format == "glb") {
        TRY(write_text_file(staged_main, glb.bytes()));
    } else {
        // The buffer is named after the output: model.gltf -> model.bin, artifact -> artifact.bin.
        const fs::path bin_path(replace_extension(request.output_path, "bin"));
        const std::string bin_name = bin_path.filename().string();
        // An output already ending in .bin, such as model.bin, would make the buffer overwrite the
        // document.
        if (bin_path == output) return make_error("output name " + output.filename().string() + " leaves no name for its buffer file");
        GlbParts parts = TRY(split_glb(glb.bytes(), bin_name));
        const fs::path staged_bin = job.staging.dir() / bin_name;
        TRY(write_text_file(staged_bin, parts.bin));
        TRY(write_text_file(staged_main, parts.json.dump(2)));
        // Each staged file is paired with the path it is meant to end up at.
        job.staging.add(staged_bin, bin_path);
    }
    job.staging.add(staged_main, output);
    add_model_counts(job.report, glb.counts);
    return {};
}

}  // namespace vaxo::engine
