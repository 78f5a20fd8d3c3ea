/*
 * Builds the result documents as ordered JSON, so keys appear in the order they are set. Both
 * documents share the header and request fields. Every error and warning text is passed through
 * file_names_only first.
 */
#include "engine/common/report.h"

#include <cmath>

#include "engine/common/file_names.h"

namespace vaxo::engine {

namespace {

// The paths go under the names the host strips before it hands a report to the agent.
void add_request(nlohmann::ordered_json &doc, const EngineRequest &request) {
    doc["job_id"] = request.job_id;
    doc["src_format"] = request.src_format;
    doc["dst_format"] = request.dst_format;
    doc["input_path"] = request.input_path;
    doc["output_path"] = request.output_path;
}

// Rounds to whole milliseconds: 1.23456 seconds becomes 1.235.
double rounded(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// Every text a report carries names files, never the folders they lie in, whoever wrote it.
std::vector<std::string> file_names_in(const std::vector<std::string> &texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const std::string &text : texts) out.push_back(file_names_only(text));
    return out;
}

}  // namespace

// Only exactly one takes the singular noun, so 0 yields "0 faces".
std::string counted(std::uint64_t n, const std::string &one, const std::string &many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

nlohmann::ordered_json success_document(const EngineRequest &request, const ConversionReport &report,
                                        double elapsed_seconds) {
    nlohmann::ordered_json doc;
    doc["schema_version"] = 1;
    doc["success"] = true;
    doc["engine"] = "vaxo-cli";
    doc["engine_version"] = VAXO_ENGINE_VERSION;
    add_request(doc, request);
    // The counts are copied as given; only the texts are stripped of folders.
    doc["counts"] = report.counts;
    doc["warnings"] = file_names_in(report.warnings);
    doc["elapsed_seconds"] = rounded(elapsed_seconds);
    return doc;
}

nlohmann::ordered_json failure_document(const EngineRequest *request, const std::string &error,
                                        const std::vector<std::string> &warnings, double elapsed_seconds) {
    nlohmann::ordered_json doc;
    doc["schema_version"] = 1;
    doc["success"] = false;
    doc["engine"] = "vaxo-cli";
    doc["engine_version"] = VAXO_ENGINE_VERSION;
    // Without a request, the job and path fields are left out entirely.
    if (request) add_request(doc, *request);
    doc["error"] = file_names_only(error);
    doc["warnings"] = file_names_in(warnings);
    doc["elapsed_seconds"] = rounded(elapsed_seconds);
    return doc;
}

}  // namespace vaxo::engine
