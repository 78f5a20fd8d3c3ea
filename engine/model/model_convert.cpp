#include "engine/model/model_convert.h"

#include "engine/common/files.h"
#include "engine/model/glb_container.h"
#include "engine/model/model_import.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

void add_model_counts(ConversionReport &report, const ModelStats &stats) {
    report.counts["meshes"] = stats.meshes;
    report.counts["vertices"] = stats.vertices;
    report.counts["faces"] = stats.faces;
    report.counts["materials"] = stats.materials;
    report.counts["textures"] = stats.textures;
}

Status convert_model(ConversionJob &job) {
    const EngineRequest &request = job.request;
    job.progress.report(5, "reading " + request.src_format);
    ImportedModel model = TRY(import_model(request.input_path, job.report.warnings));
    const ModelStats stats = model_stats(model.scene);
    TRY(require_finite_positions(stats));
    job.progress.report(50, "writing " + request.dst_format);
    const std::string glb = TRY(export_glb(model.scene));

    const fs::path output(request.output_path);
    const fs::path staged_main = job.staging.dir() / output.filename();
    if (request.dst_format == "glb") {
        TRY(write_text_file(staged_main, glb));
    } else {
        // The buffer is named after the output: model.gltf -> model.bin, artifact -> artifact.bin.
        const fs::path bin_path(replace_extension(request.output_path, "bin"));
        const std::string bin_name = bin_path.filename().string();
        if (bin_path == output) return make_error("output name " + output.filename().string() + " leaves no name for its buffer file");
        GlbParts parts = TRY(split_glb(glb, bin_name));
        const fs::path staged_bin = job.staging.dir() / bin_name;
        TRY(write_text_file(staged_bin, parts.bin));
        TRY(write_text_file(staged_main, parts.json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));
        job.staging.add(staged_bin, bin_path);
    }
    job.staging.add(staged_main, output);
    add_model_counts(job.report, stats);
    return {};
}

}  // namespace vaxo::engine
