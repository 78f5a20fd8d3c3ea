#include "jobs/job_recovery.h"

#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "core/time.h"
#include "jobs/instance_locks.h"
#include "jobs/job_store.h"

namespace vaxo {

namespace {

// What the run had not written yet, each with its event. Undone alone when it fails: the end
// stands without it (unless the failure ended the caller's whole transaction).
Status record_unwritten_steps(Database &db, const JobEnding &ending, bool only_if_unended) {
    if (!ending.start && !ending.last_progress)
        return {};
    if (only_if_unended && !job_may_still_run(db, ending.job_id))
        return {};
    Status written =
        db.in_transaction([&] { return record_run_steps(db, ending.job_id, ending.start, ending.last_progress); });
    if (written.is_error() && sqlite3_get_autocommit(db.handle()))
        return written;
    ignore_failure(written, "the job's end stands without the steps before it");
    return {};
}

}  // namespace

Status record_run_steps(Database &db, const std::string &job_id, const std::optional<RunStart> &start,
                        const std::optional<StoredProgress> &progress) {
    // Each step stops the rest when it fails: a failed statement may have ended the caller's
    // transaction, and a statement run after it would be committed on its own.
    if (start) {
        TRY(mark_job_running(db, job_id, *start));
        TRY(record_job_event(db, job_id));
    }
    if (progress) {
        TRY(update_job_progress(db, job_id, progress->percent, progress->message));
        TRY(record_job_event(db, job_id));
    }
    return {};
}

Status record_job_ending(Database &db, const JobEnding &ending, bool only_if_unended) {
    TRY(record_unwritten_steps(db, ending, only_if_unended));
    TRY(mark_job_ended(db, ending, only_if_unended));
    ignore_failure(record_job_event(db, ending.job_id), "the change stands in the job's row; a lost event must not undo it");
    return {};
}

Status write_job_ending(Database &db, const JobEnding &ending, bool only_if_unended) {
    // The ending and its event are one write.
    return db.in_transaction([&]() -> Status { return record_job_ending(db, ending, only_if_unended); });
}

Result<std::vector<std::string>> dead_owners(Database &db, const RecoveryScope &scope, bool *undecided) {
    std::vector<std::string> owners = TRY(select_unended_job_owners(db));
    std::vector<std::string> dead;
    for (const std::string &owner : owners) {
        if (owner == scope.self_id || (owner.empty() && !scope.alone))
            continue;
        // Only a lock taken proves its owner dead; a look that failed leaves its jobs running.
        InstanceState state = owner.empty() ? InstanceState::Dead : instance_state(scope.data_dir, owner);
        if (state == InstanceState::Unknown && undecided)
            *undecided = true;
        if (state == InstanceState::Dead)
            dead.push_back(owner);
    }
    return dead;
}

Result<int> recover_dead_owners(Database &db, const RecoveryScope &scope) {
    int recovered = 0;
    for (const std::string &owner : TRY(dead_owners(db, scope))) {
        // Engines first: a retry must never share its attempt directory with an orphan.
        for (const auto &engine : TRY(select_engines_of_owner(db, owner)))
            if (int killed = kill_process_tree(engine); killed > 0)
                diagnostic("killed an engine left running by an ended instance (pid " + std::to_string(engine.pid) + ")");

        // The change and the events of the jobs it ended are one write: whoever follows the
        // events sees these jobs end, as any other.
        TRY(db.in_transaction([&]() -> Status {
            std::vector<std::string> ended = TRY(select_unended_jobs_of_owner(db, owner));
            TRY(mark_owner_jobs_interrupted(db, owner));
            for (const std::string &job_id : ended)
                TRY(record_job_event(db, job_id));
            recovered += static_cast<int>(ended.size());
            return {};
        }));
        if (!owner.empty())
            forget_instance(scope.data_dir, owner);
    }
    // Their jobs recovered, dead instances leave no lock file behind.
    forget_dead_instances(scope.data_dir, scope.self_id);
    return recovered;
}

void end_ready_jobs_without_artifact(Database &db) {
    for (const auto &job_id : select_ready_jobs_without_artifact(db)) {
        JobEnding ending{job_id, "failed", "cannot register private artifact", 0, "", "the result was never registered",
                         now()};
        if (mark_ready_job_failed(db, ending).ok())
            ignore_failure(record_job_event(db, job_id), "the change stands in the job's row; a lost event must not undo it");
    }
}

}  // namespace vaxo
