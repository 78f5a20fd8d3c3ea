#pragma once
// One conversion run: request.json in, output + progress.ndjson + result.json out.

#include <string>

#include "engine/common/params.h"
#include "engine/common/progress.h"
#include "engine/common/report.h"
#include "engine/common/request.h"
#include "engine/common/staging.h"

namespace vaxo::engine {

// What every converter gets: the request, its parameters, the private working directory whose
// files are published when the converter returns success, and the progress sink.
struct ConversionJob {
    const EngineRequest &request;
    Params params;
    Staging &staging;
    Progress &progress;
    ConversionReport report;
};

// Runs "convert --request R --result S" and answers the process exit status.
int run_convert(const std::string &request_path, const std::string &result_path);

}  // namespace vaxo::engine
