/*
 * Drives one conversion from the request file to the result file. run_convert reads and parses the
 * request, clears any old output and opens the progress log beside the output. It then calls
 * convert, which checks the direction and the input, creates the staging directory, dispatches to
 * the route's converter and publishes the staged files. Every outcome ends in an attempt to write
 * a result document. On failure, or when the result cannot be written, the output files are
 * removed again. The exit code is 0 only when a success document was written.
 */
#include "engine/convert.h"

#include <chrono>
#include <filesystem>
#include <iostream>

#include "engine/common/files.h"
#include "engine/common/json_file.h"
#include "engine/formats/directions.h"
#include "engine/formats/format_names.h"
#include "engine/gdal_module.h"
#include "engine/model/model_convert.h"
#include "engine/pointcloud/pointcloud_convert.h"
#include "engine/tiles/model_tileset.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

namespace {

// Everything the output of a format occupies, so a failed run leaves none of it behind.
std::vector<fs::path> output_paths(const EngineRequest &request) {
    std::vector<fs::path> paths{request.output_path};
    // A glTF output has a .bin file beside it with the same stem: "out.gltf" adds "out.bin".
    if (request.dst_format == "gltf") paths.emplace_back(replace_extension(request.output_path, "bin"));
    if (request.dst_format == "shp") {
        std::string base = request.output_path;
        // A path such as "roads" or "roads.txt" is first turned into "roads.shp". The list is then
        // replaced by all six sibling names, so the given path drops out unless it already ends in
        // .shp, compared case-insensitively.
        if (lower_ascii(extension_of(base)) != "shp") base = replace_extension(base, "shp");
        paths.clear();
        for (const char *ext : {"shp", "shx", "dbf", "prj", "cpg", "qpj"}) paths.emplace_back(replace_extension(base, ext));
    }
    return paths;
}

Status run_direction(ConversionJob &job, const Direction &direction) {
    switch (direction.route) {
    case Route::Model: return convert_model(job);
    case Route::ModelTiles: return convert_model_to_tiles(job);
    case Route::PointTiles: return convert_pointcloud(job);
    // The vector and terrain routes first obtain the GDAL module, and a failure there becomes this
    // call's result.
    case Route::Vector: return TRY(gdal_module())->convert_vector(job);
    case Route::Terrain: return TRY(gdal_module())->convert_terrain(job);
    }
    // This is reached only for a route value outside the cases above.
    return make_error("no converter for this direction");
}

Status convert(const EngineRequest &request, Progress &progress, ConversionReport &report) {
    if (request.src_format.empty())
        return make_error("cannot tell the input format of " + fs::path(request.input_path).filename().string() + "; give src_format");
    const Direction *direction = find_direction(request.src_format, request.dst_format);
    if (!direction)
        return make_error("unsupported conversion: " + request.src_format + " -> " + request.dst_format);
    std::error_code ec;
    // fs::status follows links, so a link to a file counts as a file, and a broken link reads as
    // not found.
    const auto input = fs::status(request.input_path, ec);
    if (!fs::exists(input)) return make_error("input not found: " + fs::path(request.input_path).filename().string());
    // A pipe or a device would block the reader or never end.
    if (!fs::is_regular_file(input) && !fs::is_directory(input))
        return make_error("input is neither a file nor a folder: " +
                          fs::path(request.input_path).filename().string());

    // The staging directory is created only after the checks pass, so a rejected request leaves no
    // working directory. The destructor removes it on every return from this function.
    Staging staging = TRY(Staging::create(request.output_path));
    ConversionJob job{request, Params(request.params), staging, progress, {}};
    Status converted = run_direction(job, *direction);
    // The report is moved out even on failure, so warnings gathered before the failure reach the
    // failure document.
    report = std::move(job.report);
    if (!converted) return converted;
    // Publishing is reported at 98; run_convert reports 100 once it returns.
    progress.report(98, "publishing output");
    TRY(staging.publish());
    return {};
}

Status write_result(const std::string &result_path, const nlohmann::ordered_json &doc) {
    // Indents by 2 and replaces invalid UTF-8 rather than throwing on it.
    const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    Status written = write_text_file(result_path, text);
    if (!written) std::cerr << "vaxo-cli: cannot write result: " << written.error() << "\n";
    return written;
}

}  // namespace

int run_convert(const std::string &request_path, const std::string &result_path) {
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };

    auto document = read_json_file(request_path);
    // A read error and a parse error take the same failure path.
    Result<EngineRequest> parsed = document ? parse_request(*document) : Result<EngineRequest>(document.release_error());
    if (!parsed) {
        std::cerr << "vaxo-cli: " << parsed.error() << "\n";
        (void)write_result(result_path, failure_document(nullptr, parsed.error(), {}, elapsed()));
        return 1;
    }
    const EngineRequest &request = *parsed;

    // Old outputs are removed before the run, so files from an earlier run cannot pass for this
    // run's output after a failure.
    for (const auto &path : output_paths(request)) (void)remove_path(path);
    // progress.ndjson lies in the output's folder, or in "." when the output is a bare name.
    fs::path progress_path = fs::path(request.output_path).parent_path();
    if (progress_path.empty()) progress_path = ".";
    Progress progress((progress_path / "progress.ndjson").string());
    progress.report(0, "starting " + request.src_format + " -> " + request.dst_format);

    ConversionReport report;
    Status converted;
    try {
        converted = convert(request, progress, report);
    } catch (const std::exception &e) {
        // A library that throws still ends in a failure report, never in a crash without one.
        converted = make_error(std::string("conversion failed: ") + e.what());
    }
    if (!converted) {
        // Every path the format occupies is cleared again, so a failure leaves none of its files.
        for (const auto &path : output_paths(request)) (void)remove_path(path);
        std::cerr << "vaxo-cli: " << converted.error() << "\n";
        (void)write_result(result_path, failure_document(&request, converted.error(), report.warnings, elapsed()));
        return 1;
    }
    // The warnings are echoed to stderr unfiltered; only the document's copies are stripped of
    // folders.
    for (const auto &w : report.warnings) std::cerr << "vaxo-cli: warning: " << w << "\n";
    progress.report(100, "done");
    if (!write_result(result_path, success_document(request, report, elapsed()))) {
        // A success nobody can read of is no success: the output goes, and so does a partial report.
        for (const auto &path : output_paths(request)) (void)remove_path(path);
        (void)remove_path(result_path);
        return 1;
    }
    return 0;
}

}  // namespace vaxo::engine
