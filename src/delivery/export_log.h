#pragma once
// The export log, table export_events of jobs.sqlite3: one row per export attempt.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/sqlite.h"

namespace vaxo {

// Inserts one row (both times read when it is written), inside a write of the store's writer.
Status record_export_event(Database &db, const std::string &export_id, const std::string &job_id,
                           const std::string &subject_id, const std::string &destination, const std::string &status,
                           const std::string &error_code);

// Whether the export has its "exported" row.
Result<bool> export_recorded(Database &db, const std::string &export_id);

// The destination of the job's newest "exported" row, none when there is none.
Result<std::optional<std::string>> latest_exported_destination(Database &db, const std::string &job_id);

// One row of the log as a reader sees it.
struct ExportEvent {
    std::string export_id;
    std::string status;
    std::string error_code;  // empty when there is none
    int64_t created_at = 0;
    std::optional<int64_t> finished_at;
    std::string destination;
};
// The newest row of the job exported by the subject, none when there is none.
Result<std::optional<ExportEvent>> latest_export_event(Database &db, const std::string &job_id,
                                                       const std::string &subject_id);

}  // namespace vaxo
