#pragma once
// The export commands' argument and answer records.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vaxo {

struct ExportRequest {
    std::string job_id;  // also read from "jobId"
    std::string destination;
    bool overwrite = false;
};

struct ExportResult {
    std::string export_id;
    std::string job_id;
    bool success = false;
    std::string destination;
    std::string subject_id;
    std::string message;
};

struct BatchExportRequest {
    std::vector<std::string> job_ids;  // also read from "jobIds"
    std::string destination;
    bool overwrite = false;
};

struct BatchExportResult {
    bool success = false;
    uint64_t exported = 0;
    uint64_t failed = 0;
    std::vector<ExportResult> results;
};

inline constexpr const char *kExportSavedMessage = "已保存到本地";

// Object (other keys skipped, a field twice refused) or an array of two or three elements.
Result<ExportRequest> read_export_request(const Json &value);
Result<BatchExportRequest> read_batch_export_request(const Json &value);

// Compact JSON, keys in declared order.
OrderedJson export_result_json(const ExportResult &result);
std::string export_result_to_json(const ExportResult &result);
std::string batch_export_result_to_json(const BatchExportResult &result);

}  // namespace vaxo
