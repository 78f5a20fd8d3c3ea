/*
 * Reads and writes job rows and the job_events log on the connection it is given, and ties new or
 * expired artifacts to their job. Each event is a full snapshot of the job's row, read back
 * through select_job when the event is recorded. A change to a job must therefore be written
 * before record_job_event is called, or the event shows the old row. Retention keeps the newest
 * kEventKeepCount sequence numbers, and old_job_events also selects anything older than
 * kEventMaxAgeSeconds. Expiring an artifact drops its metadata first; failing the job and
 * recording its event after that are best effort.
 */
#include "jobs/job_store.h"

#include <vector>

#include "core/files.h"
#include "core/paths.h"
#include "core/time.h"

namespace vaxo {

namespace {

// 7 × 86400 seconds, the seven days of event history.
constexpr int64_t kEventMaxAgeSeconds = 604800;
constexpr int64_t kEventKeepCount = 5000;

// Built once and never destroyed: detached workers may still read them while the process exits.
const std::string &select_one_sql() {
    static const std::string *sql =
        new std::string(std::string("SELECT ") + std::string(kSnapshotColumns) + " FROM jobs WHERE job_id=?1");
    return *sql;
}

}  // namespace

const std::string &select_newest_sql() {
    // queue_seq is MAX+1 at insert, so the newest queued row comes first; created_at only breaks
    // ties.
    static const std::string *sql = new std::string(std::string("SELECT ") + std::string(kSnapshotColumns) +
                                                    " FROM jobs ORDER BY queue_seq DESC, created_at DESC LIMIT ?1");
    return *sql;
}

Result<std::optional<JobSnapshot>> select_job(Database &db, const std::string &job_id) {
    auto stmt = TRY(db.prepare(select_one_sql()));
    TRY(stmt.bind(1, job_id));
    // A missing job is an empty optional, not an error.
    if (!TRY(stmt.step()))
        return std::optional<JobSnapshot>();
    return std::optional<JobSnapshot>(TRY(read_snapshot_row(stmt)));
}

Result<int64_t> select_job_attempts(Database &db, const std::string &job_id) {
    auto stmt = TRY(db.prepare("SELECT attempts FROM jobs WHERE job_id=?1"));
    TRY(stmt.bind(1, job_id));
    // Unlike select_job, a missing job is an error here, and the header documents this exact text.
    if (!TRY(stmt.step()))
        return make_error("Query returned no rows");
    return stmt.column_int64(0);
}

bool job_may_still_run(Database &db, const std::string &job_id) {
    // Any failure to prepare, bind or step answers true, so callers treat an unreadable job as
    // possibly still running.
    auto stmt = db.prepare("SELECT 1 FROM jobs WHERE job_id=?1 AND status IN ('queued','running','cancelling')");
    if (stmt.is_error() || stmt->bind(1, job_id).is_error())
        return true;  // cannot tell
    auto row = stmt->step();
    return row.is_error() || row.value();
}

Status record_job_event(Database &db, const std::string &job_id) {
    auto snapshot = TRY(select_job(db, job_id));
    // A job that no longer exists succeeds without writing an event.
    if (!snapshot)
        return {};
    auto stmt = TRY(db.prepare("INSERT INTO job_events(topic,job_id,payload_json,created_at) VALUES (?1,?2,?3,?4)"));
    TRY(stmt.bind(1, "converter.job.event"));
    TRY(stmt.bind(2, job_id));
    // The payload holds stdout and stderr too; select_job_events_since strips them when reading.
    TRY(stmt.bind(3, snapshot_to_compact_json(*snapshot)));
    TRY(stmt.bind(4, now()));
    return stmt.run();
}

void trim_job_events_to_count(Database &db) {
    // With MAX(event_sequence)=12000 this deletes up to 7000 and keeps 7001..12000. On an empty
    // table MAX is NULL, the comparison is NULL, and nothing is deleted.
    if (auto stmt = db.prepare("DELETE FROM job_events WHERE event_sequence <= (\n"
                               "SELECT MAX(event_sequence) - ?1 FROM job_events\n)");
        stmt.ok()) {
        ignore_failure(stmt->bind(1, kEventKeepCount), "best effort: a later start trims what this one left");
        ignore_failure(stmt->run(), "best effort: a later start trims what this one left");
    }
}

Result<std::vector<int64_t>> old_job_events(Database &db, int64_t reference_now) {
    // A row qualifies by either age or rank. Ascending order gives the oldest first.
    auto stmt = TRY(db.prepare("SELECT event_sequence FROM job_events WHERE created_at<?1 OR event_sequence <= "
                               "(SELECT MAX(event_sequence) FROM job_events) - ?2 ORDER BY event_sequence"));
    // For example, a reference_now of 1000000 makes every event created before 395200 old.
    TRY(stmt.bind(1, reference_now - kEventMaxAgeSeconds));
    TRY(stmt.bind(2, kEventKeepCount));
    std::vector<int64_t> old;
    while (TRY(stmt.step()))
        old.push_back(TRY(stmt.column_int64(0)));
    return old;
}

Status drop_job_event(Database &db, int64_t sequence) {
    auto stmt = TRY(db.prepare("DELETE FROM job_events WHERE event_sequence=?1"));
    TRY(stmt.bind(1, sequence));
    return stmt.run();
}

Status drop_expired_artifact(Database &db, const ExpiredArtifact &artifact) {
    // When the artifact rows cannot be dropped, the job is left untouched and the error is
    // returned.
    if (auto dropped = drop_artifact_row(db, artifact.artifact_id); dropped.is_error())
        return in_context("cannot drop expired artifact metadata: ", dropped.failure());
    Status ended = [&]() -> Status {
        // Only a job still reading ready or succeeded is failed; a job requeued or otherwise ended
        // meanwhile keeps its row.
        auto stmt = TRY(db.prepare("UPDATE jobs SET status='failed',progress=0,message='私有产物已过期（保留期结束），"
                                   "请重新转换',finished_at=?2\nWHERE job_id=?1 AND status IN ('ready','succeeded')"));
        TRY(stmt.bind(1, artifact.job_id));
        TRY(stmt.bind(2, now()));
        return stmt.run();
    }();
    if (ended.is_error())
        // The next start fails a ready job whose artifact is gone.
        diagnostic("cannot mark the job of an expired artifact failed: " + ended.error());
    ignore_failure(record_job_event(db, artifact.job_id), "the change stands in the job's row; a lost event must not undo it");
    return {};
}

std::optional<std::string> expired_artifact_files(const std::string &jobs_dir, const ExpiredArtifact &artifact) {
    // A file outside jobs_dir yields nothing to delete.
    if (!path_starts_with(artifact.private_uri, jobs_dir))
        return std::nullopt;
    const std::string job_dir = join_path(jobs_dir, artifact.job_id);
    // Walks up from the file until the parent is the job's own folder. For jobs_dir /j, job J1 and
    // /j/J1/3/out/f.pdf, the walk passes /j/J1/3/out and returns /j/J1/3.
    for (std::string path = artifact.private_uri; has_parent(path);) {
        std::string up = parent_dir(path);
        if (path_equals(up, job_dir))
            return path;
        // Once the walk leaves this job's folder (a file under another job, or directly under
        // jobs_dir), only the file itself is returned.
        if (!path_starts_with(up, job_dir))
            break;
        path = up;
    }
    return artifact.private_uri;
}

Status write_job_artifact_rows(Database &db, const PreparedArtifact &artifact) {
    // The job's attempts count numbers the artifact rows, so the rows record which run produced
    // the artifact.
    auto attempt = select_job_attempts(db, artifact.job_id);
    if (attempt.is_error())
        return in_context("read job attempt: ", attempt.failure());
    return write_artifact_rows(db, artifact, attempt.value());
}

Result<std::string> register_artifact(Database &db, const std::string &job_id, const std::string &format,
                                      const std::string &staged_path, uint64_t size_bytes, bool previewable) {
    auto artifact = TRY(prepare_artifact(job_id, format, staged_path, size_bytes, previewable));
    // The artifact is prepared before the transaction; its id is returned only after the rows are
    // committed.
    TRY(db.in_transaction([&] { return write_job_artifact_rows(db, artifact); }));
    return artifact.artifact_id;
}

}  // namespace vaxo
