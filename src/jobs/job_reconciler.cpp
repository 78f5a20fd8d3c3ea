#include "jobs/job_reconciler.h"

#include "core/files.h"
#include "core/thread_names.h"

namespace vaxo {

namespace {
constexpr auto kPassInterval = std::chrono::seconds(2);
}  // namespace

JobReconciler::JobReconciler(std::shared_ptr<ConnectionPool> connections, RecoveryScope scope)
    : m_connections(std::move(connections)), m_scope(std::move(scope)) {}

JobReconciler::~JobReconciler() { stop(); }

void JobReconciler::set_background_work(std::function<void(Database &)> work) {
    std::lock_guard lock(m_mutex);
    if (!m_thread.joinable())
        m_background_work = std::move(work);
}

void JobReconciler::start() {
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable() || m_stopping)
        return;
    m_thread = std::thread([this] {
        name_this_thread("vaxo-job-recon");
        run();
    });
}

void JobReconciler::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    else if (m_thread.joinable())
        m_thread.detach();
}

void JobReconciler::hand_over(JobEnding ending) {
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(std::move(ending));
        m_nudged = true;
    }
    m_wake.notify_all();
}

size_t JobReconciler::pending() const {
    std::lock_guard lock(m_mutex);
    return m_pending.size();
}

void JobReconciler::reconcile(Database &db) {
    std::lock_guard pass(m_pass);
    std::vector<JobEnding> endings;
    {
        std::lock_guard lock(m_mutex);
        endings.swap(m_pending);
    }
    std::vector<JobEnding> still_pending;
    for (auto &ending : endings) {
        if (auto written = write_job_ending(db, ending, true); written.is_error())
            still_pending.push_back(std::move(ending));
    }
    if (!still_pending.empty()) {
        std::lock_guard lock(m_mutex);
        m_pending.insert(m_pending.begin(), std::make_move_iterator(still_pending.begin()),
                         std::make_move_iterator(still_pending.end()));
    }
    if (auto recovered = recover_dead_owners(db, m_scope); recovered.is_error())
        diagnostic("recover jobs of ended instances: " + recovered.error());
}

void JobReconciler::run() {
    while (true) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait_for(lock, kPassInterval, [&] { return m_stopping || m_nudged; });
            if (m_stopping)
                return;
            m_nudged = false;
        }
        if (m_connections->ensure_open().ok())
            m_connections->with([&](Database &db) {
                reconcile(db);
                if (m_background_work)
                    m_background_work(db);
            });
    }
}

}  // namespace vaxo
