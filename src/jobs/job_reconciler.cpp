#include "jobs/job_reconciler.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/files.h"
#include "jobs/instance_locks.h"
#include "core/thread_names.h"

namespace vaxo {

namespace {

using Clock = std::chrono::steady_clock;

// How often the pass looks again while something is left undecided (and where nothing can be
// watched), and how often the background work looks while it wants to.
constexpr auto kPassInterval = std::chrono::seconds(2);
// The longest the background work waits between looks, whatever it asks.
constexpr auto kLongestBackgroundWait = std::chrono::minutes(1);
// A lock file is closed a moment before its lock is let go: a change is looked at once the burst
// of changes it comes in is over, and once more a pass interval later.
constexpr auto kSettle = std::chrono::milliseconds(50);

int milliseconds_until(const std::optional<Clock::time_point> &deadline) {
    if (!deadline)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left + 1, 0, 60'000));
}

std::optional<Clock::time_point> earliest(const std::optional<Clock::time_point> &a,
                                          const std::optional<Clock::time_point> &b) {
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

}  // namespace

JobReconciler::JobReconciler(std::shared_ptr<StoreAccess> store, RecoveryScope scope)
    : m_store(std::move(store)), m_scope(std::move(scope)), m_watch(m_scope.data_dir) {
    m_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

JobReconciler::~JobReconciler() {
    stop();
    if (m_wake_fd >= 0)
        close(m_wake_fd);
}

void JobReconciler::set_background_work(BackgroundWork work) {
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
        if (m_wake_fd >= 0)
            run();
        else
            run_polling();
    });
}

void JobReconciler::wake() {
    m_wake.notify_all();
    if (m_wake_fd >= 0) {
        const uint64_t one = 1;
        ignore_failure(write(m_wake_fd, &one, sizeof one) == sizeof one ? Status{} : make_error(os_message(errno)),
                       "a counter that cannot grow is nonzero already: the thread wakes all the same");
    }
}

void JobReconciler::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    wake();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    else if (m_thread.joinable())
        m_thread.detach();
}

void JobReconciler::hand_over(JobEnding ending, std::string why) {
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back({std::move(ending), std::move(why), ++m_handed_over});
        m_nudged = true;
    }
    wake();
}

size_t JobReconciler::pending() const {
    std::lock_guard lock(m_mutex);
    return m_pending.size();
}

size_t JobReconciler::passes() const {
    std::lock_guard lock(m_mutex);
    return m_passes;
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

bool JobReconciler::reconcile() {
    std::lock_guard pass(m_pass);
    std::vector<Unrecorded> endings;
    {
        std::lock_guard lock(m_mutex);
        ++m_passes;
        endings = m_pending;
    }
    bool again = false;
    // Each ending is a final state the worker could not write: synced, as the worker's would be.
    // It stays in the list (readers are told of it) until it is written.
    for (auto &unrecorded : endings) {
        Status written = m_store->write(Durability::Synced, [&](Database &db) { return record_job_ending(db, unrecorded.ending, true); });
        again = again || written.is_error();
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
    bool undecided = false;
    auto found = m_store->read([&](Database &db) { return dead_owners(db, m_scope, &undecided); });
    if (found.is_error()) {
        diagnostic("recover jobs of ended instances: " + found.error());
        return true;
    }
    if (found->empty()) {
        // Dead instances leave no lock file behind, jobs or none.
        forget_dead_instances(m_scope.data_dir, m_scope.self_id);
        return again || undecided;
    }
    Status recovered = m_store->write(Durability::Synced, [&](Database &db) -> Status {
            TRY(recover_dead_owners(db, m_scope));
            return {};
        });
    if (recovered.is_error()) {
        diagnostic("recover jobs of ended instances: " + recovered.error());
        return true;
    }
    return again || undecided;
}

void JobReconciler::run() {
    // One look once the lock files are watched: an instance may have ended while this one was
    // starting, before they were.
    std::optional<Clock::time_point> next_pass = Clock::now();
    std::optional<Clock::time_point> next_background;
    if (m_background_work)
        next_background = Clock::now() + kPassInterval;
    bool follow_up = false;  // one more look after a change was looked at
    while (true) {
        const int watch = m_watch.descriptor();
        if (watch < 0 && !next_pass)
            next_pass = Clock::now() + kPassInterval;  // nothing tells of a change: look from time to time
        pollfd waits[2] = {{m_wake_fd, POLLIN, 0}, {watch, POLLIN, 0}};
        int ready = poll(waits, watch >= 0 ? 2 : 1, milliseconds_until(earliest(next_pass, next_background)));
        // The counter is emptied before the flag is taken: a hand-over that comes in between
        // counts again and wakes the next wait.
        uint64_t count = 0;
        if (ready > 0 && (waits[0].revents & POLLIN))
            ignore_failure(read(m_wake_fd, &count, sizeof count) == sizeof count ? Status{} : make_error(os_message(errno)),
                           "the counter read as empty: the wake-up was taken already");
        bool nudged = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            nudged = std::exchange(m_nudged, false);
        }
        if (ready > 0 && watch >= 0 && waits[1].revents != 0 && m_watch.take_changes()) {
            const auto settled = Clock::now() + kSettle;
            next_pass = next_pass ? std::min(*next_pass, settled) : settled;
            follow_up = true;
        }
        if (nudged || (next_pass && Clock::now() >= *next_pass)) {
            const bool again = reconcile();
            // Once more a pass interval later: after a change, while something is left, and where
            // nothing is watched.
            const bool look_again = again || follow_up || watch < 0;
            follow_up = false;
            next_pass.reset();
            if (look_again)
                next_pass = Clock::now() + kPassInterval;
        }
        if (next_background && Clock::now() >= *next_background) {
            const auto wait = m_background_work();
            next_background.reset();
            if (wait)
                next_background = Clock::now() + std::clamp<Clock::duration>(*wait, kPassInterval, kLongestBackgroundWait);
        }
    }
}

void JobReconciler::run_polling() {
    while (true) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait_for(lock, kPassInterval, [&] { return m_stopping || m_nudged; });
            if (m_stopping)
                return;
            m_nudged = false;
        }
        reconcile();
        if (m_background_work)
            m_background_work();
    }
}

}  // namespace vaxo
