/*
 * Keeps the export log in one SQLite table, with one row per export id. record writes a row in a
 * synced write through the shared store, and the three readers query the table through the store's
 * read path. Rows are written with INSERT OR REPLACE, so recording an export id a second time (for
 * instance a failure and then a success) leaves only the later row. Newest-first queries order by
 * created_at and then by rowid, so two rows with the same time come back with the later insert
 * first.
 */
#include "delivery/export_log.h"

#include "core/time.h"

namespace vaxo {

namespace {

// Both statements use IF NOT EXISTS, so create_table can run at every start-up. The index on
// (job_id, created_at DESC) fits the per-job newest-first queries below.
constexpr const char *kExportLogTable = R"SQL(
CREATE TABLE IF NOT EXISTS export_events (
  export_id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL,
  subject_id TEXT NOT NULL,
  destination TEXT NOT NULL,
  status TEXT NOT NULL,
  error_code TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  finished_at INTEGER
);
CREATE INDEX IF NOT EXISTS export_events_job_created ON export_events(job_id, created_at DESC);
)SQL";

// Inserts one row (both times read when it is written).
Status record_export_event(Database &db, const std::string &export_id, const std::string &job_id,
                           const std::string &subject_id, const std::string &destination, const std::string &status,
                           const std::string &error_code) {
    // created_at and finished_at both get the time read during this write, and a failed attempt is
    // stamped the same way as a successful one.
    auto statement = TRY(db.prepare(
        "INSERT OR REPLACE INTO export_events(export_id,job_id,subject_id,destination,status,error_code,created_at,"
        "finished_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)"));
    TRY(statement.bind(1, export_id));
    TRY(statement.bind(2, job_id));
    TRY(statement.bind(3, subject_id));
    TRY(statement.bind(4, destination));
    TRY(statement.bind(5, status));
    TRY(statement.bind(6, error_code));
    TRY(statement.bind(7, now()));
    TRY(statement.bind(8, now()));
    return statement.run();
}

// step answers whether a row came back, so this is true exactly when an "exported" row exists for
// the id. A later "failed" row for the same id replaces that row, and the answer then becomes
// false.
Result<bool> export_recorded(Database &db, const std::string &export_id) {
    auto statement = TRY(db.prepare("SELECT 1 FROM export_events WHERE export_id=?1 AND status='exported'"));
    TRY(statement.bind(1, export_id));
    return statement.step();
}

Result<std::optional<std::string>> latest_exported_destination(Database &db, const std::string &job_id) {
    // The query runs inside a lambda so that every TRY exits to one place, where the error gets
    // its context once.
    auto attempt = [&]() -> Result<std::optional<std::string>> {
        auto statement = TRY(db.prepare("SELECT destination FROM export_events WHERE job_id=?1 AND status='exported' "
                                        "ORDER BY created_at DESC, rowid DESC LIMIT 1"));
        TRY(statement.bind(1, job_id));
        if (!TRY(statement.step()))
            return std::optional<std::string>();
        return std::optional<std::string>(TRY(statement.column_text(0)));
    };
    auto found = attempt();
    if (found.is_error())
        return in_context("load exported output: ", found.failure());
    return found;
}

Result<std::optional<ExportEvent>> latest_export_event(Database &db, const std::string &job_id,
                                                       const std::string &subject_id) {
    auto attempt = [&]() -> Result<std::optional<ExportEvent>> {
        auto statement = TRY(db.prepare(
            "SELECT export_id,status,error_code,created_at,finished_at,destination FROM export_events WHERE "
            "job_id=?1 AND subject_id=?2 ORDER BY created_at DESC, rowid DESC LIMIT 1"));
        TRY(statement.bind(1, job_id));
        TRY(statement.bind(2, subject_id));
        if (!TRY(statement.step()))
            return std::optional<ExportEvent>();
        ExportEvent event;
        // Columns are read by their index in the SELECT list: 0 id, 1 status, 2 error code, 3
        // created, 4 finished (which may be NULL), 5 destination.
        event.error_code = TRY(statement.column_text(2));
        event.finished_at = TRY(statement.column_optional_int64(4));
        event.export_id = TRY(statement.column_text(0));
        event.status = TRY(statement.column_text(1));
        event.created_at = TRY(statement.column_int64(3));
        event.destination = TRY(statement.column_text(5));
        return std::optional<ExportEvent>(std::move(event));
    };
    auto found = attempt();
    if (found.is_error())
        return in_context("read export event: ", found.failure());
    return found;
}

}  // namespace

Status ExportLog::create_table() {
    return m_store->write_synced([](Database &db) { return db.exec(kExportLogTable); });
}

Status ExportLog::record(const ExportLogEntry &entry, const std::optional<std::string> &failure_code) {
    Status written = m_store->write_synced([&](Database &db) -> Status {
        // For a failed attempt, an error writing its row is swallowed and the closure succeeds.
        // Only the synced write's own failure, such as the commit, can then come back.
        if (failure_code) {
            ignore_failure(record_export_event(db, entry.export_id, entry.job_id, entry.subject_id, entry.destination,
                                               "failed", *failure_code),
                           "the failure itself is answered; its row is written only when it can be");
            return {};
        }
        return record_export_event(db, entry.export_id, entry.job_id, entry.subject_id, entry.destination,
                                   "exported", "");
    });
    // The row's own failure and the write's as a whole (the store locked by another process past
    // its wait, the commit refused) name the step; a store left half-changed answers its own text.
    if (written.is_error() && !is_store_poisoned(written.failure()))
        return in_context("record export event: ", written.failure());
    return written;
}

// The readers use the store's read path; only create_table and record use the synced write.
Result<bool> ExportLog::recorded(const std::string &export_id) {
    return m_store->read([&](Database &db) { return export_recorded(db, export_id); });
}

Result<std::optional<std::string>> ExportLog::latest_exported_destination(const std::string &job_id) {
    return m_store->read([&](Database &db) { return vaxo::latest_exported_destination(db, job_id); });
}

Result<std::optional<ExportEvent>> ExportLog::latest_event(const std::string &job_id, const std::string &subject_id) {
    return m_store->read([&](Database &db) { return latest_export_event(db, job_id, subject_id); });
}

}  // namespace vaxo
