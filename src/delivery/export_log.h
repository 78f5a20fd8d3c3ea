#pragma once
// The export log, table export_events of jobs.sqlite3: one row per export attempt. The log holds
// its own handle on the store it shares with the job records.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "store/store_access.h"

namespace vaxo {

// One row of the log as a reader sees it.
struct ExportEvent {
    std::string export_id;
    std::string status;
    std::string error_code;  // empty when there is none
    int64_t created_at = 0;
    std::optional<int64_t> finished_at;
    std::string destination;
};

// One export attempt as the log records it.
struct ExportLogEntry {
    std::string export_id;
    std::string job_id;
    std::string subject_id;
    std::string destination;
};

class ExportLog {
public:
    explicit ExportLog(std::shared_ptr<StoreAccess> store) : m_store(std::move(store)) {}

    // Creates the log's table when it is not there (at start-up, before the first export).
    Status create_table();

    // Records the attempt in one synced write: "exported", or "failed" with its error code when
    // one is given (that row only when it can be: the failure itself is what is answered). Fails
    // with "record export event: " and the cause, or the text of a store left half-changed.
    Status record(const ExportLogEntry &entry, const std::optional<std::string> &failure_code);

    // Whether the export has its "exported" row.
    Result<bool> recorded(const std::string &export_id);
    // The destination of the job's newest "exported" row, none when there is none.
    Result<std::optional<std::string>> latest_exported_destination(const std::string &job_id);
    // The newest row of the job exported by the subject, none when there is none.
    Result<std::optional<ExportEvent>> latest_event(const std::string &job_id, const std::string &subject_id);

private:
    std::shared_ptr<StoreAccess> m_store;
};

}  // namespace vaxo
