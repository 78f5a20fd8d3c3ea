#include "jobs/retention_sweep.h"

#include <cstdlib>

#include "artifacts/artifact_store.h"
#include "core/time.h"
#include "jobs/job_service.h"

namespace vaxo {

RetentionSweep::RetentionSweep(std::string jobs_dir, RetentionTiming timing)
    : m_jobs_dir(std::move(jobs_dir)), m_timing(std::move(timing)) {
    if (!m_timing.wall_seconds)
        m_timing.wall_seconds = [] { return now(); };
    if (!m_timing.monotonic)
        m_timing.monotonic = [] { return std::chrono::steady_clock::now(); };
}

bool RetentionSweep::done() const {
    std::lock_guard lock(m_mutex);
    return m_done;
}

bool RetentionSweep::due() {
    std::lock_guard lock(m_mutex);
    return !m_done && confirmed();
}

bool RetentionSweep::confirmed() {
    const int64_t wall = m_timing.wall_seconds();
    const auto monotonic = m_timing.monotonic();
    if (!m_mark) {
        m_mark = Mark{wall, monotonic};
    } else {
        auto passed = std::chrono::duration_cast<std::chrono::seconds>(monotonic - m_mark->monotonic).count();
        int64_t drift = (wall - m_mark->wall) - passed;
        if (std::llabs(drift) > m_timing.tolerance.count())
            m_mark = Mark{wall, monotonic};  // the clock was set meanwhile: its new reading waits its turn
    }
    return monotonic - m_mark->monotonic >= m_timing.confirm_after;
}

bool RetentionSweep::step(Database &db) {
    std::lock_guard lock(m_mutex);
    if (m_done || !confirmed())
        return false;
    const int64_t reference = m_mark->wall;
    prune_expired_artifacts(db, m_jobs_dir, reference);
    prune_abandoned_attempts(db, m_jobs_dir, reference,
                             [&](const std::string &job_id) { return job_may_still_run(db, job_id); });
    prune_job_events(db, reference);
    m_done = true;
    return true;
}

}  // namespace vaxo
