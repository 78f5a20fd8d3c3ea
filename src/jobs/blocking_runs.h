#pragma once
// Blocking bodies of run_conversion and engine_manifest (run on the blocking pool).
#include <memory>
#include <string>

#include "jobs/conversion_request.h"
#include "jobs/job_service.h"

namespace vaxo {

struct ConversionResult {
    std::string job_id;
    bool success = false;
    std::string stdout_text;
    std::string stderr_text;
};
std::string conversion_result_to_json(const ConversionResult &result);  // job_id, success, stdout, stderr

struct EngineManifest {
    bool available = false;
    std::string output;
};
std::string engine_manifest_to_json(const EngineManifest &manifest);  // available, output

ConversionResult run_conversion_blocking(JobService &service, const ConversionRequest &request);
// Runs "<engine> info --engine-manifest" with a 30 s limit (past it the engine is killed and the
// manifest is unavailable).
EngineManifest engine_manifest_blocking(const std::string &engine_path, int time_limit_ms = 30'000);

}  // namespace vaxo
