#pragma once
// The one owner of the job records: opens jobs.sqlite3, queues, reads, retries and cancels jobs,
// appends job events, and runs each run on a worker thread of its own (reused once idle).
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/process.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "jobs/conversion_request.h"
#include "jobs/deferred_removal.h"
#include "jobs/job_records.h"
#include "jobs/job_snapshot.h"
#include "jobs/retention_sweep.h"
#include "jobs/worker_registry.h"
#include "store/store_access.h"

namespace vaxo {

class InstanceLock;
class JobReconciler;
class BackgroundThreads;
class BackgroundStoreCheck;

// What the user is told once after a start, in the window: a headline and what happened.
struct StartupNotice {
    std::string headline;
    std::string text;
};

class JobService : public std::enable_shared_from_this<JobService> {
public:
    static Result<std::shared_ptr<JobService>> open(const std::string &database_path, const std::string &engine_path,
                                                    RetentionTiming retention = {});

    Result<JobSnapshot> insert(const ConversionRequest &request);
    Result<std::optional<JobSnapshot>> get(const std::string &job_id);
    Result<std::vector<JobSnapshot>> list(int64_t limit);
    Result<std::optional<JobSnapshot>> retry(const std::string &job_id);
    Result<bool> cancel(const std::string &job_id);
    // Kills the engine that a worker of this process runs for the job, if any.
    void kill_engine_of(const std::string &job_id);
    void fail_unstarted(const std::string &job_id, const std::string &message);
    // Kills and reaps every engine that a worker of this process still runs.
    void terminate_children();
    // The same because the application is closing: the jobs of those engines end interrupted
    // (the user can retry them), and no engine starts any more.
    void stop_engines_for_exit();
    // The end of a clean exit: stops the engines as above, waits (up to the limit) for the
    // workers to write their endings, and withdraws this instance's lock file.
    void close_at_exit(std::chrono::milliseconds limit);
    // Waits (up to the limit) until every job run this service started has ended, and joins the
    // worker threads that have ended since.
    bool wait_for_workers(std::chrono::milliseconds limit);
    // One pass of the background reconciler now: endings not yet written, jobs of dead instances.
    void reconcile_now();
    // How many passes the reconciler has made, asked for or of its own (for tests).
    size_t reconcile_passes() const;
    // One look of the retention sweep now (the background passes look every few seconds), and,
    // when the clean-ups ran, a wait for their files to be removed; whether the clean-ups have run
    // in this process by its end.
    bool sweep_retention_now();
    // The id this instance records as the owner of the jobs it runs.
    const std::string &instance_id() const;
    // Said once, in the order they came: what the start-up had to do that the user must know of
    // (a damaged store moved aside; files of an export cut short kept under other names).
    std::vector<StartupNotice> take_startup_notices();
    void add_startup_notice(StartupNotice notice);

    const std::string &jobs_dir() const { return m_jobs_dir; }
    const std::string &cli_path() const { return m_cli_path; }
    // jobs.sqlite3 beside the jobs directory.
    std::string database_path() const;

    // The job's newest ready artifact with the job's own fields; none when there is no such job.
    Result<std::optional<JobArtifactRow>> artifact_info(const std::string &job_id);
    // The job events after `after` (see select_job_events_since): at most `limit`, and no more
    // once `max_bytes` stored bytes are read.
    Result<std::vector<StoredJobEvent>> events_since(int64_t after, const std::vector<std::string> &topics,
                                                     int64_t limit, int64_t max_bytes);

    // The one access to jobs.sqlite3, which the other owners of its tables (the export log, the
    // agent) share; once a write leaves it half-changed, every read and write answers "jobs
    // database lock poisoned".
    const std::shared_ptr<StoreAccess> &store() const { return m_store; }

    // Shared registry (the workers hold references of their own).
    const std::shared_ptr<CancelFlagRegistry> &cancel_flags() const { return m_cancel_flags; }

    JobService(std::string jobs_dir, std::string cli_path, std::shared_ptr<StoreAccess> store,
               std::unique_ptr<InstanceLock> lock, std::function<void()> removal_step_done = {});
    ~JobService();
    JobService(const JobService &) = delete;
    JobService &operator=(const JobService &) = delete;

    // Whether this instance found no other one live at open (and so ran the recovery and the
    // start-up clean-ups).
    bool owns_data_directory() const { return m_owns_data_directory; }

private:
    // Starts the job's worker; the failure is the text to end the job with, once its row is there.
    Status start_worker(const std::string &job_id, const ConversionRequest &request, RowWritten row_written,
                        bool new_job = false);
    bool has_live_worker(const std::string &job_id);
    void tell_unrecorded_end(JobSnapshot &job) const;

    std::string m_jobs_dir;
    std::string m_cli_path;
    std::shared_ptr<CancelFlagRegistry> m_cancel_flags;
    std::shared_ptr<ChildRegistry> m_children;
    std::shared_ptr<StoreAccess> m_store;  // the one writer of jobs.sqlite3 and its readers
    std::unique_ptr<InstanceLock> m_instance_lock;
    std::shared_ptr<JobReconciler> m_reconciler;
    std::unique_ptr<BackgroundThreads> m_workers;  // the job workers, one thread per running job
    // Workers are named by this count ("vaxo-job-1", ...): a name with the job id would not fit.
    std::atomic<uint64_t> m_workers_started{0};
    std::shared_ptr<std::atomic<bool>> m_closing = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RetentionSweep> m_retention;  // only for the instance that found itself alone
    std::shared_ptr<DeferredRemoval> m_removal;   // every tree of the workspace is removed there
    bool m_owns_data_directory = false;
    std::mutex m_notice_mutex;
    std::vector<StartupNotice> m_startup_notices;
    std::unique_ptr<BackgroundStoreCheck> m_store_check;  // a store too large to check at open
};


// The longest text of a request that a job keeps in its row and in every event of it.
inline constexpr size_t kMaxRequestTextBytes = 4096;

// Bodies of the commands get_job and cancel_job.
inline Result<std::optional<JobSnapshot>> get_job(JobService &service, const std::string &job_id) {
    return service.get(job_id);
}
inline Result<bool> cancel_job(JobService &service, const std::string &job_id) { return service.cancel(job_id); }

}  // namespace vaxo
