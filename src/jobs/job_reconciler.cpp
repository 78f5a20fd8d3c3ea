#include "jobs/job_reconciler.h"

#include "core/files.h"
#include "jobs/instance_locks.h"

namespace vaxo {

namespace {
constexpr auto kPassInterval = std::chrono::seconds(2);
}  // namespace

JobReconciler::JobReconciler(std::shared_ptr<StoreAccess> store, RecoveryScope scope)
    : m_store(std::move(store)), m_scope(std::move(scope)) {}

JobReconciler::~JobReconciler() { stop(); }

void JobReconciler::set_background_work(std::function<void()> work) {
    std::lock_guard lock(m_mutex);
    if (!m_thread.started())
        m_background_work = std::move(work);
}

void JobReconciler::start() { m_thread.start("vaxo-job-recon", [this] { run(); }); }

void JobReconciler::stop() { m_thread.stop(); }

void JobReconciler::hand_over(JobEnding ending, std::string why) {
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back({std::move(ending), std::move(why), ++m_handed_over});
    }
    m_thread.nudge();
}

size_t JobReconciler::pending() const {
    std::lock_guard lock(m_mutex);
    return m_pending.size();
}

std::optional<std::string> JobReconciler::unrecorded_end(const std::string &job_id) const {
    std::lock_guard lock(m_mutex);
    for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it)
        if (it->ending.job_id == job_id)
            return "the run has ended (" + it->ending.status + ": " + it->ending.message +
                   "), but the job store cannot record its end yet (" + it->why +
                   "); it is recorded as soon as the store takes writes again";
    return std::nullopt;
}

void JobReconciler::reconcile() {
    std::lock_guard pass(m_pass);
    std::vector<Unrecorded> endings;
    {
        std::lock_guard lock(m_mutex);
        endings = m_pending;
    }
    // Each ending is a final state the worker could not write: synced, as the worker's would be.
    // It stays in the list (readers are told of it) until it is written.
    for (auto &unrecorded : endings) {
        Status written = m_store->write(Durability::Synced, [&](Database &db) { return record_job_ending(db, unrecorded.ending, true); });
        std::lock_guard lock(m_mutex);
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it->serial != unrecorded.serial)
                continue;
            if (written.ok())
                m_pending.erase(it);
            else
                it->why = written.error();
            break;
        }
    }
    // The look for dead owners reads; only when it finds one does the recovery take the writer.
    // Synced: it records an event for each job it ends, more numbers than a lazy write may give.
    auto found = m_store->read([&](Database &db) { return dead_owners(db, m_scope); });
    if (found.is_error()) {
        diagnostic("recover jobs of ended instances: " + found.error());
        return;
    }
    if (found->empty()) {
        // Dead instances leave no lock file behind, jobs or none.
        forget_dead_instances(m_scope.data_dir, m_scope.self_id);
        return;
    }
    Status recovered = m_store->write(Durability::Synced, [&](Database &db) -> Status {
            TRY(recover_dead_owners(db, m_scope));
            return {};
        });
    if (recovered.is_error())
        diagnostic("recover jobs of ended instances: " + recovered.error());
}

void JobReconciler::run() {
    while (m_thread.wait(kPassInterval)) {
        reconcile();
        if (m_background_work)
            m_background_work();
    }
}

}  // namespace vaxo
