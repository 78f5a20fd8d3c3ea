#pragma once
// One conversion attempt on its own thread: prepare the attempt, run the engine, follow its
// progress, then end the job cancelled, failed or ready (with a registered artifact).
#include <atomic>
#include <memory>
#include <string>

#include "core/sqlite.h"
#include "store/store_access.h"
#include "jobs/conversion_request.h"
#include "jobs/deferred_removal.h"
#include "jobs/job_reconciler.h"
#include "jobs/job_store.h"
#include "jobs/worker_registry.h"

namespace vaxo {

class JobWorker {
public:
    JobWorker(std::string jobs_dir, std::string cli_path, std::shared_ptr<ChildRegistry> children,
              std::shared_ptr<StoreAccess> store, std::string owner = {},
              std::shared_ptr<JobReconciler> reconciler = nullptr,
              std::shared_ptr<const std::atomic<bool>> closing = nullptr,
              std::shared_ptr<DeferredRemoval> removal = nullptr)
        : m_jobs_dir(std::move(jobs_dir)),
          m_cli_path(std::move(cli_path)),
          m_children(std::move(children)),
          m_store(std::move(store)),
          m_owner(std::move(owner)),
          m_reconciler(std::move(reconciler)),
          m_closing(std::move(closing)),
          m_removal(std::move(removal)) {}

    // Runs the job; row_written tells whether its row is in the store (a new job's worker starts
    // while the row is being written). A new job's run is its first: no look at the store tells.
    void execute(const std::string &job_id, const ConversionRequest &request, const CancelFlag &cancel_flag,
                 const RowWritten &row_written, bool new_job = false);
    // Ends the job; what the run has not written yet (its running mark, the engine's last
    // progress) goes in the same write, before the end.
    void finish(const std::string &job_id, const std::string &status, const std::string &message, double progress,
                const std::string &stdout_text, const std::string &stderr_text);

private:
    struct Attempt;
    class EarlyEnd;

    // The run's phases, in order. Each of the first two ends the job itself when it cannot go on
    // (and answers false or no engine).
    bool prepare_attempt(const std::string &job_id, const ConversionRequest &request, bool new_job, EarlyEnd &early,
                         Attempt &attempt);
    SharedEngineProcess start_engine(const std::string &job_id, Attempt &attempt, EarlyEnd &early);
    // Until the engine ends (none when it could not be looked at; it is ended then). The running
    // mark is written at the first look that finds the engine still running.
    std::optional<ExitStatus> follow_engine(const std::string &job_id, const SharedEngineProcess &engine,
                                            const CancelFlag &cancel_flag, const Attempt &attempt);
    // Judges what the engine left and ends the job cancelled, interrupted, failed or ready.
    void end_run(const std::string &job_id, const ConversionRequest &request, const Attempt &attempt,
                 const std::optional<ExitStatus> &exit_status, const CancelFlag &cancel_flag);
    // Writes the ending (synced), with the running mark when it is not written yet; an ending the
    // store does not take goes to the reconciler.
    void end_job(JobEnding ending);

    bool closing() const { return m_closing && m_closing->load(); }

    std::string m_jobs_dir;
    std::string m_cli_path;
    std::shared_ptr<ChildRegistry> m_children;
    std::shared_ptr<StoreAccess> m_store;
    std::string m_owner;
    std::shared_ptr<JobReconciler> m_reconciler;
    std::shared_ptr<const std::atomic<bool>> m_closing;  // the application is closing
    std::shared_ptr<DeferredRemoval> m_removal;  // takes the job's older attempts away
    // The run's start while its running mark is not in the store yet.
    std::optional<RunStart> m_unwritten_start;
};

// How a job ends whose engine the host stopped because the application was closed.
inline constexpr const char *kClosedMessage = "interrupted because the application was closed";

// Whether an engine that exited with status 0 also said so in its result.json (as read, or the
// read's failure): the failure text when the result is missing, empty, unreadable or says it did
// not succeed.
std::optional<std::string> engine_result_failure(const Result<std::string> &result);

// Withdraws the job's flag only when the registry still holds this very flag.
void remove_cancel_flag(CancelFlagRegistry &registry, const std::string &job_id, const CancelFlag &flag);

// The last 1 MiB of the engine's standard-error log, with a marker line when it was cut.
std::string read_engine_stderr(const std::string &path);

}  // namespace vaxo
