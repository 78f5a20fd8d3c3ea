#include "jobs/retention_sweep.h"

#include <algorithm>
#include <cstdlib>

#include "artifacts/artifact_store.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/time.h"
#include "jobs/job_store.h"

namespace vaxo {

namespace {
// Rows (and folders) per write: each write is short, so the writes of jobs and commands that
// come meanwhile wait little.
constexpr size_t kRowsPerWrite = 32;
}  // namespace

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

std::chrono::milliseconds RetentionSweep::until_due() const {
    std::lock_guard lock(m_mutex);
    if (m_done || !m_mark)
        return std::chrono::milliseconds(0);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(m_timing.monotonic() - m_mark->monotonic);
    return std::max(std::chrono::milliseconds(0), m_timing.confirm_after - waited);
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

bool RetentionSweep::step(StoreAccess &store, DeferredRemoval &removal) {
    std::lock_guard lock(m_mutex);
    if (m_done || !confirmed())
        return false;
    const int64_t reference = m_mark->wall;
    drop_expired_artifacts(store, removal, reference);
    discard_abandoned_attempts(store, removal, reference);
    drop_old_events(store, reference);
    m_done = true;
    return true;
}

void RetentionSweep::step_done() {
    if (m_timing.step_done)
        m_timing.step_done();
}

void RetentionSweep::drop_expired_artifacts(StoreAccess &store, DeferredRemoval &removal, int64_t reference) {
    auto expired = store.read([&](Database &db) -> Result<std::vector<ExpiredArtifact>> {
        return expired_artifacts(db, reference);
    });
    if (expired.is_error())
        return diagnostic("artifact retention read failed: " + expired.error());
    for (size_t first = 0; first < expired->size(); first += kRowsPerWrite) {
        std::vector<ExpiredArtifact> chunk(expired->begin() + first,
                                           expired->begin() + std::min(first + kRowsPerWrite, expired->size()));
        std::vector<const ExpiredArtifact *> dropped;
        // Synced: the files go next, and no row may come back after a power cut to name them.
        Status written = store.write(Durability::Synced, [&](Database &db) -> Status {
            dropped.clear();
            for (const auto &artifact : chunk) {
                Status gone = db.in_transaction([&] { return drop_expired_artifact(db, artifact); });
                if (gone.ok())
                    dropped.push_back(&artifact);
                else
                    diagnostic(gone.error());
            }
            return {};
        });
        if (written.is_error()) {
            diagnostic("cannot drop expired artifacts: " + written.error());
            continue;
        }
        step_done();
        for (const ExpiredArtifact *artifact : dropped)
            if (auto files = expired_artifact_files(m_jobs_dir, *artifact))
                removal.discard(*files);
        step_done();
    }
}

void RetentionSweep::discard_abandoned_attempts(StoreAccess &store, DeferredRemoval &removal, int64_t reference) {
    auto abandoned = store.read([&](Database &db) -> Result<std::vector<std::string>> {
        return abandoned_attempts(db, m_jobs_dir, reference,
                                  [&](const std::string &job_id) { return job_may_still_run(db, job_id); });
    });
    if (abandoned.is_error())
        return diagnostic("abandoned attempt read failed: " + abandoned.error());
    for (size_t first = 0; first < abandoned->size(); first += kRowsPerWrite) {
        // A job queued again since the look may be about to reuse its newest attempt folder: the
        // look is made again, and the folder moved away, in a write of the store's writer, which
        // a retry's write waits for. Moving a folder is one rename; nothing is removed here.
        ignore_failure(store.write(Durability::Lazy, [&](Database &db) -> Status {
            for (size_t i = first; i < std::min(first + kRowsPerWrite, abandoned->size()); ++i) {
                const std::string &attempt = (*abandoned)[i];
                auto job_id = file_name(parent_dir(attempt));
                if (!job_id || !job_may_still_run(db, *job_id))
                    removal.discard(attempt);
            }
            return {};
        }), "what stays is met again by a later sweep");
        step_done();
    }
}

void RetentionSweep::drop_old_events(StoreAccess &store, int64_t reference) {
    auto old = store.read([&](Database &db) { return old_job_events(db, reference); });
    if (old.is_error())
        return diagnostic("job event trim read failed: " + old.error());
    for (size_t first = 0; first < old->size(); first += kRowsPerWrite) {
        // Lazy: a drop lost with the power is done again by a later sweep.
        ignore_failure(store.write(Durability::Lazy, [&](Database &db) -> Status {
            for (size_t i = first; i < std::min(first + kRowsPerWrite, old->size()); ++i)
                TRY(drop_job_event(db, (*old)[i]));
            return {};
        }), "what stays is dropped by a later sweep");
        step_done();
    }
}

}  // namespace vaxo
