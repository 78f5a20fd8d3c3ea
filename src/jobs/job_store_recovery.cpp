// The statements that end jobs: a run's ending, the jobs of ended instances, ready jobs without
// their artifact.
#include "core/time.h"
#include "jobs/job_store.h"

namespace vaxo {

namespace {

// Spliced into SQL text rather than bound, because it is a fixed list and not a value.
constexpr const char *kUnended = "('queued','running','cancelling')";

}  // namespace

Status mark_job_ended(Database &db, const JobEnding &ending, bool only_if_unended) {
    // A job whose cancel was recorded ends cancelled, whatever the run made of it: the cancel
    // was answered true. An interrupted job keeps its progress.
    std::string sql =
        "UPDATE jobs SET status=CASE WHEN status='cancelling' THEN 'cancelled' ELSE ?2 END,"
        "progress=CASE WHEN status='cancelling' THEN 0 WHEN ?2='interrupted' THEN progress ELSE ?3 END,"
        "message=CASE WHEN status='cancelling' THEN 'cancelled' ELSE ?4 END,"
        "stdout=?5,stderr=?6,finished_at=?7 WHERE job_id=?1";
    // With this guard, a job ended by another path (say, a restart marking it interrupted) keeps
    // its own ending.
    if (only_if_unended)
        sql += std::string(" AND status IN ") + kUnended;
    auto stmt = TRY(db.prepare(sql));
    TRY(stmt.bind(1, ending.job_id));
    TRY(stmt.bind(2, ending.status));
    // ?3 is ignored when the job was cancelling or the ending is interrupted.
    TRY(stmt.bind(3, ending.progress));
    TRY(stmt.bind(4, ending.message));
    TRY(stmt.bind(5, ending.stdout_text));
    TRY(stmt.bind(6, ending.stderr_text));
    TRY(stmt.bind(7, ending.finished_at));
    return stmt.run();
}

Result<std::vector<std::string>> select_unended_job_owners(Database &db) {
    std::vector<std::string> owners;
    // COALESCE folds owner NULL into '', and the owner queries below match '' the same way, so
    // ownerless jobs can be found again.
    auto stmt = TRY(db.prepare(std::string("SELECT DISTINCT COALESCE(owner,'') FROM jobs WHERE status IN ") + kUnended));
    while (TRY(stmt.step()))
        owners.push_back(TRY(stmt.column_text(0)));
    return owners;
}

Result<std::vector<ProcessIdentity>> select_engines_of_owner(Database &db, const std::string &owner) {
    std::vector<ProcessIdentity> engines;
    // Rows without an engine pid or start text are filtered out here, in SQL.
    auto stmt = TRY(db.prepare(std::string("SELECT engine_pid,engine_started FROM jobs WHERE COALESCE(owner,'')=?1 "
                                           "AND engine_pid IS NOT NULL AND engine_started IS NOT NULL AND status IN ") +
                               kUnended));
    TRY(stmt.bind(1, owner));
    while (TRY(stmt.step())) {
        auto pid = stmt.column_int64(0);
        auto started = stmt.column_text(1);
        // A row whose values fail to read is skipped, not turned into an error for the whole list.
        if (pid.ok() && started.ok())
            engines.push_back({static_cast<pid_t>(pid.value()), started.value()});
    }
    return engines;
}

Result<std::vector<std::string>> select_unended_jobs_of_owner(Database &db, const std::string &owner) {
    std::vector<std::string> jobs;
    auto stmt =
        TRY(db.prepare(std::string("SELECT job_id FROM jobs WHERE COALESCE(owner,'')=?1 AND status IN ") + kUnended));
    TRY(stmt.bind(1, owner));
    while (TRY(stmt.step()))
        jobs.push_back(TRY(stmt.column_text(0)));
    return jobs;
}

Status mark_owner_jobs_interrupted(Database &db, const std::string &owner) {
    // progress is not set here, so an interrupted job keeps the value its run reached.
    auto stmt = TRY(db.prepare(std::string("UPDATE jobs SET status='interrupted', message='interrupted by host "
                                           "restart', finished_at=?2 WHERE COALESCE(owner,'')=?1 AND status IN ") +
                               kUnended));
    TRY(stmt.bind(1, owner));
    TRY(stmt.bind(2, now()));
    return stmt.run();
}

std::vector<std::string> select_ready_jobs_without_artifact(Database &db) {
    std::vector<std::string> orphaned;
    // Only an artifact in state 'ready' counts; a job whose artifacts are all in other states is
    // listed.
    if (auto stmt = db.prepare("SELECT job_id FROM jobs WHERE status IN ('ready','succeeded') AND NOT EXISTS "
                               "(SELECT 1 FROM artifacts a WHERE a.job_id=jobs.job_id AND a.state='ready')");
        stmt.ok()) {
        while (true) {
            auto row = stmt->step();
            // A step error ends the list like its last row, so a partial list is returned without
            // a failure.
            if (row.is_error() || !row.value())
                break;
            // An id that cannot be read is skipped.
            if (auto id = stmt->column_text(0); id.ok())
                orphaned.push_back(id.release_value());
        }
    }
    return orphaned;
}

Status mark_ready_job_failed(Database &db, const JobEnding &ending) {
    auto stmt = TRY(db.prepare("UPDATE jobs SET status='failed',progress=0,message=?2,stderr=?3,finished_at=?4 "
                               "WHERE job_id=?1 AND status IN ('ready','succeeded')"));
    TRY(stmt.bind(1, ending.job_id));
    TRY(stmt.bind(2, ending.message));
    TRY(stmt.bind(3, ending.stderr_text));
    TRY(stmt.bind(4, ending.finished_at));
    return stmt.run();
}

}  // namespace vaxo
