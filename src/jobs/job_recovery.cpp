#include "jobs/job_recovery.h"

#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "core/time.h"
#include "jobs/instance_locks.h"
#include "jobs/job_service.h"

namespace vaxo {

namespace {

constexpr const char *kUnended = "('queued','running','cancelling')";

}  // namespace

Status record_job_ending(Database &db, const JobEnding &ending, bool only_if_unended) {
    // A job whose cancel was recorded ends cancelled, whatever the run made of it: the cancel
    // was answered true. An interrupted job keeps its progress.
    std::string sql =
        "UPDATE jobs SET status=CASE WHEN status='cancelling' THEN 'cancelled' ELSE ?2 END,"
        "progress=CASE WHEN status='cancelling' THEN 0 WHEN ?2='interrupted' THEN progress ELSE ?3 END,"
        "message=CASE WHEN status='cancelling' THEN 'cancelled' ELSE ?4 END,"
        "stdout=?5,stderr=?6,finished_at=?7 WHERE job_id=?1";
    if (only_if_unended)
        sql += std::string(" AND status IN ") + kUnended;
    auto stmt = TRY(db.prepare(sql));
    TRY(stmt.bind(1, ending.job_id));
    TRY(stmt.bind(2, ending.status));
    TRY(stmt.bind(3, ending.progress));
    TRY(stmt.bind(4, ending.message));
    TRY(stmt.bind(5, ending.stdout_text));
    TRY(stmt.bind(6, ending.stderr_text));
    TRY(stmt.bind(7, ending.finished_at));
    TRY(stmt.run());
    ignore_failure(record_job_event(db, ending.job_id), "the change stands in the job's row; a lost event must not undo it");
    return {};
}

Status write_job_ending(Database &db, const JobEnding &ending, bool only_if_unended) {
    // The ending and its event are one write.
    return db.in_transaction([&]() -> Status { return record_job_ending(db, ending, only_if_unended); });
}

Result<std::vector<std::string>> dead_owners(Database &db, const RecoveryScope &scope) {
    std::vector<std::string> owners;
    {
        auto stmt = TRY(db.prepare(std::string("SELECT DISTINCT COALESCE(owner,'') FROM jobs WHERE status IN ") + kUnended));
        while (TRY(stmt.step()))
            owners.push_back(TRY(stmt.column_text(0)));
    }
    std::vector<std::string> dead;
    for (const std::string &owner : owners) {
        if (owner == scope.self_id)
            continue;
        // Only a lock taken proves its owner dead; a look that failed leaves its jobs running.
        if (owner.empty() ? !scope.alone : instance_state(scope.data_dir, owner) != InstanceState::Dead)
            continue;
        dead.push_back(owner);
    }
    return dead;
}

Result<int> recover_dead_owners(Database &db, const RecoveryScope &scope) {
    int recovered = 0;
    for (const std::string &owner : TRY(dead_owners(db, scope))) {
        // Engines first: a retry must never share its attempt directory with an orphan.
        std::vector<ProcessIdentity> engines;
        {
            auto stmt = TRY(db.prepare(std::string("SELECT engine_pid,engine_started FROM jobs WHERE COALESCE(owner,'')=?1 "
                                                   "AND engine_pid IS NOT NULL AND engine_started IS NOT NULL AND status IN ") +
                                       kUnended));
            TRY(stmt.bind(1, owner));
            while (TRY(stmt.step())) {
                auto pid = stmt.column_int64(0);
                auto started = stmt.column_text(1);
                if (pid.ok() && started.ok())
                    engines.push_back({static_cast<pid_t>(pid.value()), started.value()});
            }
        }
        for (const auto &engine : engines)
            if (int killed = kill_process_tree(engine); killed > 0)
                diagnostic("killed an engine left running by an ended instance (pid " + std::to_string(engine.pid) + ")");

        // The change and the events of the jobs it ended are one write: whoever follows the
        // events sees these jobs end, as any other.
        TRY(db.in_transaction([&]() -> Status {
            std::vector<std::string> ended;
            {
                auto stmt = TRY(db.prepare(std::string("SELECT job_id FROM jobs WHERE COALESCE(owner,'')=?1 AND status IN ") +
                                           kUnended));
                TRY(stmt.bind(1, owner));
                while (TRY(stmt.step()))
                    ended.push_back(TRY(stmt.column_text(0)));
            }
            auto stmt = TRY(db.prepare(std::string("UPDATE jobs SET status='interrupted', message='interrupted by host "
                                                   "restart', finished_at=?2 WHERE COALESCE(owner,'')=?1 AND status IN ") +
                                       kUnended));
            TRY(stmt.bind(1, owner));
            TRY(stmt.bind(2, now()));
            TRY(stmt.run());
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
    std::vector<std::string> orphaned;
    if (auto stmt = db.prepare("SELECT job_id FROM jobs WHERE status IN ('ready','succeeded') AND NOT EXISTS "
                               "(SELECT 1 FROM artifacts a WHERE a.job_id=jobs.job_id AND a.state='ready')");
        stmt.ok()) {
        while (true) {
            auto row = stmt->step();
            if (row.is_error() || !row.value())
                break;
            if (auto id = stmt->column_text(0); id.ok())
                orphaned.push_back(id.release_value());
        }
    }
    for (const auto &job_id : orphaned) {
        JobEnding ending{job_id, "failed", "cannot register private artifact", 0, "", "the result was never registered",
                         now()};
        auto stmt = db.prepare("UPDATE jobs SET status='failed',progress=0,message=?2,stderr=?3,finished_at=?4 "
                               "WHERE job_id=?1 AND status IN ('ready','succeeded')");
        if (stmt.is_error())
            return;
        ignore_failure(stmt->bind(1, job_id), "the indexes match the statement; the run below is checked");
        ignore_failure(stmt->bind(2, ending.message), "the indexes match the statement; the run below is checked");
        ignore_failure(stmt->bind(3, ending.stderr_text), "the indexes match the statement; the run below is checked");
        ignore_failure(stmt->bind(4, ending.finished_at), "the indexes match the statement; the run below is checked");
        if (stmt->run().ok())
            ignore_failure(record_job_event(db, job_id), "the change stands in the job's row; a lost event must not undo it");
    }
}

}  // namespace vaxo
