#pragma once
// The job store: the SQL on the job tables (jobs, job_events) that more than one service runs.
// Every function runs on the connection it is given; the caller owns the transaction.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/sqlite.h"
#include "jobs/job_snapshot.h"

namespace vaxo {

// The statement text reading the newest jobs, `?1` the limit.
const std::string &select_newest_sql();
// The job's row, or none.
Result<std::optional<JobSnapshot>> select_job(Database &db, const std::string &job_id);

// Writes the job's current snapshot into job_events on the given connection; no row, no event.
Status record_job_event(Database &db, const std::string &job_id);
// Drops events older than seven days before the given time and all but the 5000 newest
// sequence numbers.
void prune_job_events(Database &db, int64_t reference_now);
// Only the second half: all but the 5000 newest sequence numbers (no clock involved).
void trim_job_events_to_count(Database &db);

// Ages are judged against reference_now, a wall time the caller has reason to trust (see
// RetentionSweep): drops the artifacts whose retention ended before it and fails their jobs.
void prune_expired_artifacts(Database &db, const std::string &jobs_dir, int64_t reference_now);

}  // namespace vaxo
