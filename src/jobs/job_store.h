#pragma once
// The job store: every SQL text on the job tables (jobs, job_events). Every function runs on the
// connection it is given; the caller owns the transaction. The statements are grouped by who
// runs them: job_store.cpp (snapshots, events, retention, a job's artifact rows),
// job_store_runs.cpp (a job's life from insert to its end), job_store_recovery.cpp (endings of
// what nobody runs) and job_store_views.cpp (the reads the host's backends answer with).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "artifacts/artifact_store.h"
#include "core/process.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "jobs/conversion_request.h"
#include "jobs/job_records.h"
#include "jobs/job_snapshot.h"
#include "store/group_commit.h"

namespace vaxo {

// The statement text reading the newest jobs, `?1` the limit.
const std::string &select_newest_sql();
// The job's row, or none.
Result<std::optional<JobSnapshot>> select_job(Database &db, const std::string &job_id);
// How many runs the job has started ("Query returned no rows" when there is no such job).
Result<int64_t> select_job_attempts(Database &db, const std::string &job_id);
// Whether the job is queued, running or cancelling; true as well when the store cannot tell.
bool job_may_still_run(Database &db, const std::string &job_id);

// Writes the job's current snapshot into job_events on the given connection; no row, no event.
Status record_job_event(Database &db, const std::string &job_id);
// --- Event numbers (job_store_numbers.cpp) ---

// At open: moves the event numbering past every number reserved before (a power cut may have
// taken back events that readers had seen), then reserves ahead of it.
Status number_events_past_reserve(Database &db);
// The reserve that keeps the store's lazy batches from handing out event numbers a power cut
// could take back (see GroupCommitWriter).
NumberReserve job_event_number_reserve();

// All but the 5000 newest sequence numbers (no clock involved).
void trim_job_events_to_count(Database &db);
// The events older than seven days before the given time, and those not among the 5000 newest
// sequence numbers: their numbers, oldest first.
Result<std::vector<int64_t>> old_job_events(Database &db, int64_t reference_now);
Status drop_job_event(Database &db, int64_t sequence);

// Drops an expired artifact's rows, fails its job when it reads ready (with the expiry message)
// and records the job's event; fails when the artifact's row could not be dropped.
Status drop_expired_artifact(Database &db, const ExpiredArtifact &artifact);
// What goes with an expired artifact once its rows are gone: the attempt folder that holds it (no
// later run of its job uses that folder again), or its own path when it lies elsewhere under the
// jobs folder; nothing outside the jobs folder.
std::optional<std::string> expired_artifact_files(const std::string &jobs_dir, const ExpiredArtifact &artifact);

// The artifact's rows, numbered by the job's run count, inside the caller's transaction.
Status write_job_artifact_rows(Database &db, const PreparedArtifact &artifact);

// --- A job's life (job_store_runs.cpp) ---

// A new queued row owned by `owner`, numbered after every row written before it.
Status insert_job_row(Database &db, const std::string &job_id, const ConversionRequest &request,
                      const std::string &request_json, const std::string &owner);
// The request the job was queued with ("Query returned no rows" when there is no such job).
Result<std::string> select_job_request(Database &db, const std::string &job_id);
// The job's status, empty when there is no such job.
Result<std::string> select_job_status(Database &db, const std::string &job_id);
// Queues a failed, cancelled or interrupted job again under `owner`; whether it was one.
Result<bool> requeue_ended_job(Database &db, const std::string &job_id, const std::string &owner);
// Marks a queued or running job cancelling; whether it was one.
Result<bool> mark_job_cancelling(Database &db, const std::string &job_id);
// A run's start as its running mark records it: the instance that runs it, its engine's identity
// (when known) and when the engine started.
struct RunStart {
    std::string owner;
    std::optional<ProcessIdentity> engine;
    int64_t started_at = 0;
};
// Marks the job running as the run started, one run more; a job already marked cancelling keeps
// that status.
Status mark_job_running(Database &db, const std::string &job_id, const RunStart &start);
// Marks a queued or running job ready with its staged output; whether exactly that one row changed.
Result<bool> mark_job_ready(Database &db, const std::string &job_id, const std::string &staged_path,
                            const std::string &report, const std::string &stderr_text);


// --- Endings (job_store_recovery.cpp) ---

// A job's progress as its row holds it.
struct StoredProgress {
    double percent = 0;
    std::string message;
};
// None when there is no such job.
Result<std::optional<StoredProgress>> select_job_progress(Database &db, const std::string &job_id);
Status update_job_progress(Database &db, const std::string &job_id, double percent, const std::string &message);

// The end of one run, as the worker decided it.
struct JobEnding {
    std::string job_id;
    std::string status;
    std::string message;
    double progress = 0;
    std::string stdout_text;
    std::string stderr_text;
    int64_t finished_at = 0;
    // What the run has not written yet, written with its end (each with its event, before it): its
    // running mark (a run that ended before its first look) and the engine's last progress.
    std::optional<RunStart> start;
    std::optional<StoredProgress> last_progress;
};

// Writes the ending into the job's row (no event). A job whose cancel was recorded ends
// cancelled. With only_if_unended, a job that has meanwhile ended is left as it is.
Status mark_job_ended(Database &db, const JobEnding &ending, bool only_if_unended);
// The owners of queued, running or cancelling jobs ("" for jobs recorded without one).
Result<std::vector<std::string>> select_unended_job_owners(Database &db);
// The engines the owner's queued, running or cancelling jobs recorded (rows that cannot be read
// are left out).
Result<std::vector<ProcessIdentity>> select_engines_of_owner(Database &db, const std::string &owner);
// The owner's queued, running or cancelling jobs.
Result<std::vector<std::string>> select_unended_jobs_of_owner(Database &db, const std::string &owner);
// Marks every queued, running or cancelling job of the owner interrupted by a restart.
Status mark_owner_jobs_interrupted(Database &db, const std::string &owner);
// Ready jobs with no ready artifact (never fails: a read that fails ends the list).
std::vector<std::string> select_ready_jobs_without_artifact(Database &db);
// Ends a job that still reads ready failed with the ending's message, stderr and time.
Status mark_ready_job_failed(Database &db, const JobEnding &ending);

// --- Reads the backends answer with (job_store_views.cpp) ---

// The events after `after` (from the start when it is negative), of the given topics (every
// topic when empty), oldest first: at most `limit`, and no more once `max_bytes` stored bytes
// are read (one event is read whatever its size, so a reader always moves on).
Result<std::vector<StoredJobEvent>> select_job_events_since(Database &db, int64_t after,
                                                            const std::vector<std::string> &topics, int64_t limit,
                                                            int64_t max_bytes);

// None when there is no such job.
Result<std::optional<JobArtifactRow>> select_job_artifact(Database &db, const std::string &job_id);

}  // namespace vaxo
