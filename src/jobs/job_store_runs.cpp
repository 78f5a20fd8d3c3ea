// The statements of a job's life: queued, running, its progress, cancelling, ready, queued again.
#include "core/time.h"
#include "jobs/job_store.h"

namespace vaxo {

Status insert_job_row(Database &db, const std::string &job_id, const ConversionRequest &request,
                      const std::string &request_json, const std::string &owner) {
    // The queue number counts the rows of the same commit written before it.
    auto stmt = TRY(db.prepare("INSERT INTO jobs(job_id,input,output,dst_format,src_format,overwrite,request_json,"
                               "status,created_at,owner,queue_seq) VALUES (?1,?2,'',?3,?4,?5,?6,'queued',?7,?8,"
                               "(SELECT COALESCE(MAX(queue_seq),0)+1 FROM jobs))"));
    TRY(stmt.bind(1, job_id));
    TRY(stmt.bind(2, request.input));
    TRY(stmt.bind(3, request.to));
    TRY(stmt.bind(4, request.format));
    TRY(stmt.bind(5, request.overwrite));
    TRY(stmt.bind(6, request_json));
    TRY(stmt.bind(7, now()));
    TRY(stmt.bind(8, owner));
    return stmt.run();
}

Result<std::string> select_job_request(Database &db, const std::string &job_id) {
    auto stmt = TRY(db.prepare("SELECT request_json FROM jobs WHERE job_id=?1"));
    TRY(stmt.bind(1, job_id));
    if (!TRY(stmt.step()))
        return make_error("Query returned no rows");
    return stmt.column_text(0);
}

Result<std::string> select_job_status(Database &db, const std::string &job_id) {
    auto stmt = TRY(db.prepare("SELECT status FROM jobs WHERE job_id=?1"));
    TRY(stmt.bind(1, job_id));
    // A missing job gives an empty string, unlike select_job_request, which fails.
    if (!TRY(stmt.step()))
        return std::string();
    return stmt.column_text(0);
}

Result<bool> requeue_ended_job(Database &db, const std::string &job_id, const std::string &owner) {
    // Clears the previous run's texts and finish time, but keeps attempts and started_at for
    // mark_job_running to advance.
    auto stmt = TRY(db.prepare("UPDATE jobs SET status='queued',progress=0,message='queued for retry',stdout='',"
                               "stderr='',finished_at=NULL,owner=?2 WHERE job_id=?1 AND "
                               "status IN ('failed','cancelled','interrupted')"));
    TRY(stmt.bind(1, job_id));
    TRY(stmt.bind(2, owner));
    TRY(stmt.run());
    // The change count of the statement just run tells whether the job was in an ended state; a
    // queued or running job changes nothing and gives false.
    return db.changes() > 0;
}

Result<bool> mark_job_cancelling(Database &db, const std::string &job_id) {
    auto stmt = TRY(db.prepare("UPDATE jobs SET status='cancelling',message='cancellation requested' "
                               "WHERE job_id=?1 AND status IN ('queued','running')"));
    TRY(stmt.bind(1, job_id));
    TRY(stmt.run());
    return db.changes() > 0;
}

Status mark_job_running(Database &db, const std::string &job_id, const RunStart &start) {
    const std::optional<ProcessIdentity> &engine = start.engine;
    // A cancel recorded before the mark stays: it was answered true, and the run's end reads it.
    auto stmt = TRY(db.prepare("UPDATE jobs SET status=CASE WHEN status='cancelling' THEN status ELSE 'running' END,"
                               "progress=0,started_at=?2,attempts=attempts+1,owner=?3,engine_pid=?4,engine_started=?5 "
                               "WHERE job_id=?1"));
    TRY(stmt.bind(1, job_id));
    TRY(stmt.bind(2, start.started_at));
    TRY(stmt.bind(3, start.owner));
    // Without a known engine, both engine columns are bound from nullopt.
    TRY(stmt.bind(4, engine ? std::optional<int64_t>(engine->pid) : std::nullopt));
    TRY(stmt.bind(5, engine ? std::optional<std::string>(engine->started) : std::nullopt));
    return stmt.run();
}

Result<bool> mark_job_ready(Database &db, const std::string &job_id, const std::string &staged_path,
                            const std::string &report, const std::string &stderr_text) {
    auto stmt = TRY(db.prepare("UPDATE jobs SET output=?2,status='ready',progress=100,message='conversion "
                               "complete; artifact ready for preview or export',stdout=?3,stderr=?4,"
                               "finished_at=?5 WHERE job_id=?1 AND status IN ('queued','running')"));
    TRY(stmt.bind(1, job_id));
    TRY(stmt.bind(2, staged_path));
    TRY(stmt.bind(3, report));
    TRY(stmt.bind(4, stderr_text));
    TRY(stmt.bind(5, now()));
    TRY(stmt.run());
    // Exactly one changed row is required, not merely some.
    return db.changes() == 1;
}

Result<std::optional<StoredProgress>> select_job_progress(Database &db, const std::string &job_id) {
    auto stmt = TRY(db.prepare("SELECT progress,message FROM jobs WHERE job_id=?1"));
    TRY(stmt.bind(1, job_id));
    if (!TRY(stmt.step()))
        return std::optional<StoredProgress>();
    double percent = TRY(stmt.column_double(0));
    return std::optional<StoredProgress>(StoredProgress{percent, TRY(stmt.column_text(1))});
}

Status update_job_progress(Database &db, const std::string &job_id, double percent, const std::string &message) {
    // No status guard, so progress can be written onto an ended row as well.
    auto stmt = TRY(db.prepare("UPDATE jobs SET progress=?2,message=?3 WHERE job_id=?1"));
    TRY(stmt.bind(1, job_id));
    TRY(stmt.bind(2, percent));
    TRY(stmt.bind(3, message));
    return stmt.run();
}

}  // namespace vaxo
