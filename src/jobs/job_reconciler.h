#pragma once
// A background pass of the job service: writes the endings workers could not write (a full disk,
// a locked database) as soon as the database takes them, and recovers the jobs of instances that
// died while this one runs. It looks only when there is something to look at: at once when a
// worker hands over an ending (and again every few seconds while one waits), when an instance
// may have ended (its lock file closed by its holder, made, removed or renamed: see
// InstanceWatch), and again every few seconds while a look left something undecided. An idle
// host reads nothing. Where the instances folder cannot be watched it looks every few seconds.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/sqlite.h"
#include "store/store_access.h"
#include "jobs/instance_watch.h"
#include "jobs/job_recovery.h"

namespace vaxo {

class JobReconciler {
public:
    JobReconciler(std::shared_ptr<StoreAccess> store, RecoveryScope scope);
    ~JobReconciler();
    JobReconciler(const JobReconciler &) = delete;
    JobReconciler &operator=(const JobReconciler &) = delete;

    // Work of the background thread of its own, set before start(): called once the wait it
    // answered last has passed (at least a few seconds, at most a minute), for as long as it
    // answers one.
    using BackgroundWork = std::function<std::optional<std::chrono::milliseconds>()>;
    void set_background_work(BackgroundWork work);
    void start();
    void stop();

    // A worker's ending that could not be written, and why; written by the next pass.
    void hand_over(JobEnding ending, std::string why);
    size_t pending() const;
    // What a reader of the job is told while its ending waits here: that the run has ended, how,
    // and why the store does not say so yet. None when no ending of the job waits.
    std::optional<std::string> unrecorded_end(const std::string &job_id) const;
    // One pass: its looks on read connections, its changes through the store's writer. A pass
    // that starts while another runs waits for it, so it never misses the endings that one is
    // writing. Answers whether something is left for a later pass: an ending still unwritten, an
    // instance whose state could not be told, a look or a recovery that failed.
    bool reconcile();
    // How many passes have run (for tests).
    size_t passes() const;

private:
    void run();
    // The background thread's wait when it cannot be woken through a descriptor: a pass every
    // few seconds, as a host without the watch needs.
    void run_polling();
    void wake();

    std::shared_ptr<StoreAccess> m_store;
    RecoveryScope m_scope;
    BackgroundWork m_background_work;
    InstanceWatch m_watch;  // the background thread's alone
    std::mutex m_pass;      // one pass at a time
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_wake_fd = -1;  // written to wake the background thread
    struct Unrecorded {
        JobEnding ending;
        std::string why;  // the write's failure
        uint64_t serial = 0;
    };
    std::vector<Unrecorded> m_pending;
    uint64_t m_handed_over = 0;
    size_t m_passes = 0;
    bool m_stopping = false;
    bool m_nudged = false;
    std::thread m_thread;
};

}  // namespace vaxo
