#pragma once
// A background pass of the job service, every few seconds and at once when a worker hands over
// an ending: writes the endings workers could not write (a full disk, a locked database) as soon
// as the database takes them, and recovers the jobs of instances that died while this one runs.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/service_thread.h"
#include "core/sqlite.h"
#include "store/store_access.h"
#include "jobs/job_recovery.h"

namespace vaxo {

class JobReconciler {
public:
    JobReconciler(std::shared_ptr<StoreAccess> store, RecoveryScope scope);
    ~JobReconciler();
    JobReconciler(const JobReconciler &) = delete;
    JobReconciler &operator=(const JobReconciler &) = delete;

    // Work for the background passes only (after each of them), set before start().
    void set_background_work(std::function<void()> work);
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
    // writing.
    void reconcile();

private:
    void run();

    std::shared_ptr<StoreAccess> m_store;
    RecoveryScope m_scope;
    std::function<void()> m_background_work;
    std::mutex m_pass;  // one pass at a time
    mutable std::mutex m_mutex;
    struct Unrecorded {
        JobEnding ending;
        std::string why;  // the write's failure
        uint64_t serial = 0;
    };
    std::vector<Unrecorded> m_pending;
    uint64_t m_handed_over = 0;
    ServiceThread m_thread;
};

}  // namespace vaxo
