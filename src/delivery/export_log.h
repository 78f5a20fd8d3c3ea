#pragma once
// The export log, table export_events of jobs.sqlite3: one row per export attempt.
#include <optional>
#include <string>

#include "core/result.h"
#include "core/sqlite.h"

namespace vaxo {

// Inserts one row (both times read when it is written); the caller holds the connection's lock.
Status record_export_event(Database &db, const std::string &export_id, const std::string &job_id,
                           const std::string &subject_id, const std::string &destination, const std::string &status,
                           const std::string &error_code);

// The destination of the job's newest "exported" row, none when there is none.
Result<std::optional<std::string>> latest_exported_destination(Database &db, const std::string &job_id);

}  // namespace vaxo
