#pragma once
// Ending what nobody runs any more: jobs whose owning instance died (their engines killed first),
// endings a worker could not write, and ready jobs that have no artifact.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/sqlite.h"
#include "jobs/job_store.h"

namespace vaxo {

// Writes the ending and its event (an event that cannot be written is dropped), after what the
// run had not written yet (see JobEnding), which is dropped should it fail. With
// only_if_unended, a job that has meanwhile ended is left as it is.
Status write_job_ending(Database &db, const JobEnding &ending, bool only_if_unended = false);
// The same inside the caller's transaction.
Status record_job_ending(Database &db, const JobEnding &ending, bool only_if_unended = false);
// The running mark and a progress line of a run, each (when given) with its event, inside the
// caller's transaction; stops at the first failure.
Status record_run_steps(Database &db, const std::string &job_id, const std::optional<RunStart> &start,
                        const std::optional<StoredProgress> &progress);

struct RecoveryScope {
    std::string data_dir;
    std::string self_id;
    // No other instance is live: jobs recorded without an owner (by an older host) are recovered too.
    bool alone = false;
};

// The owners of queued, running or cancelling jobs that are no longer live (a read); `undecided`
// (when given) tells whether the state of another owner could not be told.
Result<std::vector<std::string>> dead_owners(Database &db, const RecoveryScope &scope, bool *undecided = nullptr);

// For every instance that owned a queued, running or cancelling job and is no longer live: kills
// the engines its running jobs recorded (checked by pid and start identity), then marks those
// jobs interrupted. Answers how many jobs were recovered.
Result<int> recover_dead_owners(Database &db, const RecoveryScope &scope);

// A job that reads ready but has no ready artifact (left by an older host between its two
// writes) is ended failed.
void end_ready_jobs_without_artifact(Database &db);

}  // namespace vaxo
