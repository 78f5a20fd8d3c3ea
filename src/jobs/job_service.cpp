#include "jobs/job_service.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <utility>

#include "artifacts/artifact_store.h"
#include "core/background_threads.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/paths.h"
#include "core/time.h"
#include "jobs/instance_locks.h"
#include "jobs/job_reconciler.h"
#include "jobs/job_recovery.h"
#include "jobs/job_store.h"
#include "jobs/job_worker.h"
#include "jobs/schema.h"
#include "store/store_open.h"

namespace vaxo {

namespace {

// What every read and write answers once the store was left half-changed (by a write whose body
// threw): the text callers have always been given for it, though no lock guards the store now.
constexpr const char *kPoisonedStoreText = "jobs database lock poisoned";
// A job whose worker finds no read connection to the store fails with this before it starts.
constexpr const char *kNoReadersText = "cannot open worker database: ";
constexpr const char *kDamagedStoreHeadline = "任务记录已损坏，已另存并新建了空的任务记录";
constexpr const char *kCancelLockText = "cancel lock poisoned";
// How long a worker thread whose job has ended waits for the next job before it ends: jobs that
// follow each other run on the same threads, and an idle host keeps none.
constexpr std::chrono::seconds kIdleWorkerLimit{5};
constexpr const char *kIdleWorkerName = "vaxo-job-idle";

// Opening steps that read the file: a damaged file fails one of them with its code.
Status prepare_store(Database &db) {
    if (auto batch = db.exec(kJobsSchemaBatch); batch.is_error())
        return in_context("initialize jobs database: ", batch.failure());
    if (auto artifacts = create_artifact_tables(db); artifacts.is_error())
        return in_context("initialize jobs database: ", artifacts.failure());
    ignore_failure(db.exec(kOverwriteMigration), "the column may exist already; a damaged file fails the next step");
    for (const char *migration : kRunColumnMigrations)
        ignore_failure(db.exec(migration), "the column may exist already; a damaged file fails the next step");
    if (auto ordered = db.exec(kQueueOrderBatch); ordered.is_error())
        return in_context("initialize jobs database: ", ordered.failure());
    // Before any event is written: no number a reader may have seen is given out again.
    Status numbered = db.exec(kEventNumberReserveTable);
    if (numbered.ok())
        numbered = db.in_transaction([&] { return number_events_past_reserve(db); });
    if (numbered.is_error())
        return in_context("initialize jobs database: ", numbered.failure());
    return {};
}

// One look of the sweep; once due, its clean-ups: short writes, and files handed to the removal
// thread.
bool run_retention(RetentionSweep &sweep, StoreAccess &store, DeferredRemoval &removal) {
    if (sweep.done() || !sweep.due())
        return false;
    return sweep.step(store, removal);
}

// How long an explicit sweep (and one at open, where it runs at once) waits for its files to go.
constexpr auto kSweepRemovalWait = std::chrono::seconds(120);

// Below this much room a start first removes what the host's own removals left behind: the
// store needs room for its journal files before it can open at all.
constexpr uint64_t kStartRoom = uint64_t(64) << 20;

void make_room_to_start(const std::string &data_dir) {
    struct statvfs fs {};
    if (statvfs(data_dir.c_str(), &fs) != 0)
        return;
    const bool short_of_room = uint64_t(fs.f_bavail) * fs.f_frsize < kStartRoom || (fs.f_files > 0 && fs.f_favail == 0);
    const std::string leftovers = removal_folder(data_dir);
    if (short_of_room && file_kind_no_follow(leftovers) == FileKind::Directory)
        (void)clear_removal_folder(leftovers);  // what stays is said, and the open answers for itself
}

bool is_retryable(const std::string &status) {
    return status == "failed" || status == "cancelled" || status == "interrupted";
}

}  // namespace

JobService::JobService(std::string jobs_dir, std::string cli_path, std::shared_ptr<StoreAccess> store,
                       std::unique_ptr<InstanceLock> lock, std::function<void()> removal_step_done)
    : m_jobs_dir(std::move(jobs_dir)),
      m_cli_path(std::move(cli_path)),
      m_cancel_flags(std::make_shared<CancelFlagRegistry>(kCancelLockText)),
      m_children(std::make_shared<ChildRegistry>("child registry lock poisoned")),
      m_store(std::move(store)),
      m_instance_lock(std::move(lock)),
      m_workers(std::make_unique<BackgroundThreads>(kIdleWorkerName, kIdleWorkerLimit)) {
    m_store->set_number_reserve(job_event_number_reserve());
    // The readers are opened now, while descriptors are plentiful, and again by the first worker
    // should that fail.
    ignore_failure(m_store->open_readers(), "the first worker opens them again and fails its job if it cannot");
    m_reconciler = std::make_shared<JobReconciler>(m_store,
                                                   RecoveryScope{parent_dir(m_jobs_dir), instance_id(), false});
    m_removal = std::make_shared<DeferredRemoval>(removal_folder(parent_dir(m_jobs_dir)), std::move(removal_step_done));
    m_removal->start();
}

// The service ends with its engines and workers: nothing it started outlives it. The instance
// lock goes last, once no job of this instance runs.
JobService::~JobService() {
    terminate_children();
    m_workers->join_all();
    m_reconciler->stop();
    m_reconciler->reconcile();
    m_removal->stop();  // what is left is removed by the next start
}

const std::string &JobService::instance_id() const {
    static const std::string none;
    return m_instance_lock ? m_instance_lock->id() : none;
}

bool JobService::wait_for_workers(std::chrono::milliseconds limit) { return m_workers->join_all_within(limit); }

void JobService::reconcile_now() { m_reconciler->reconcile(); }

size_t JobService::reconcile_passes() const { return m_reconciler->passes(); }

std::vector<StartupNotice> JobService::take_startup_notices() {
    std::lock_guard lock(m_notice_mutex);
    return std::exchange(m_startup_notices, {});
}

void JobService::add_startup_notice(StartupNotice notice) {
    std::lock_guard lock(m_notice_mutex);
    m_startup_notices.push_back(std::move(notice));
}

Result<std::shared_ptr<JobService>> JobService::open(const std::string &database_path, const std::string &engine_path,
                                                    RetentionTiming retention) {
    std::string data_dir = parent_dir(database_path);
    if (auto made = create_directories(data_dir, kPrivateDirectoryMode); made.is_error())
        return in_context("create job directory: ", made.failure());
    make_room_to_start(data_dir);

    // No instance runs without its lock: it is what tells the others its jobs are live.
    auto lock = InstanceLock::take(data_dir);
    if (lock.is_error())
        return in_context("open jobs database: ", lock.failure());
    auto instance = std::make_unique<InstanceLock>(lock.release_value());
    auto others = other_live_instances(data_dir, instance->id());
    if (others.is_error())
        diagnostic("cannot tell whether another instance runs: " + others.error());
    bool alone = others.ok() && others->empty();
    RecoveryScope scope{data_dir, instance->id(), alone};

    // The owner's steps on the store's first connection: the tables, their migrations and the
    // recovery of dead instances' jobs, then (alone) the start-up clean-ups of the rows.
    StoreOpening opening;
    opening.open_failure = "open jobs database: ";
    opening.check_failure = "initialize jobs database: ";
    opening.poisoned_text = kPoisonedStoreText;
    opening.may_keep_aside = alone;
    opening.prepare = [&](Database &db) -> Status {
        TRY(prepare_store(db));
        if (auto recovered = recover_dead_owners(db, scope); recovered.is_error())
            return in_context("recover interrupted jobs: ", recovered.failure());
        if (alone) {
            end_ready_jobs_without_artifact(db);
            trim_job_events_to_count(db);
        }
        return {};
    };
    OpenedStore store = TRY(open_store(database_path, opening));
    std::optional<std::string> notice;
    if (store.kept_aside) {
        notice = "the job store was damaged (" + store.kept_aside->cause + "); it was kept as " +
                 store.kept_aside->kept_as + " and a new, empty job store was started";
        diagnostic(*notice);
    }

    std::string jobs_dir = join_path(data_dir, "jobs");
    if (auto made = create_directories(jobs_dir, kPrivateDirectoryMode); made.is_error())
        return in_context("create job workspace: ", made.failure());

    // The clean-ups that judge age by the wall clock wait until the clock is trusted (the first
    // look marks; with no wait set they run at once).
    std::shared_ptr<RetentionSweep> sweep;
    std::function<void()> step_done = retention.step_done;
    auto service = std::make_shared<JobService>(jobs_dir, engine_path, std::move(store.access), std::move(instance),
                                                step_done);
    service->m_owns_data_directory = alone;
    if (notice)
        service->m_startup_notices.push_back({kDamagedStoreHeadline, std::move(*notice)});
    service->m_store_check = std::move(store.later_check);
    if (alone) {
        sweep = std::make_shared<RetentionSweep>(jobs_dir, std::move(retention));
        service->m_retention = sweep;
        // The first look marks the clock (with no wait set, as in tests, the clean-ups run now).
        if (run_retention(*sweep, *service->m_store, *service->m_removal))
            service->m_removal->wait_until_empty(kSweepRemovalWait);
    }
    if (sweep && !sweep->done()) {
        std::weak_ptr<StoreAccess> weak_store = service->m_store;
        std::weak_ptr<DeferredRemoval> removal = service->m_removal;
        // Its looks wait until the clean-ups may be due: a look in between would only find the
        // clock moved, which the next look finds as well.
        service->m_reconciler->set_background_work([sweep, weak_store, removal]() -> std::optional<std::chrono::milliseconds> {
            auto store = weak_store.lock();
            auto files = removal.lock();
            if (store && files)
                run_retention(*sweep, *store, *files);
            if (sweep->done())
                return std::nullopt;  // once done, it looks no more
            return sweep->until_due();
        });
    }
    service->m_reconciler->start();
    return service;
}

bool JobService::sweep_retention_now() {
    if (!m_retention)
        return false;
    if (run_retention(*m_retention, *m_store, *m_removal))
        m_removal->wait_until_empty(kSweepRemovalWait);
    return m_retention->done();
}

std::string JobService::database_path() const { return join_path(parent_dir(m_jobs_dir), "jobs.sqlite3"); }

Result<JobSnapshot> JobService::insert(const ConversionRequest &request) {
    if (!request.params.is_object())
        return make_error("conversion params must be a JSON object");
    // Every event of a job repeats these texts: a path cannot be longer anyway.
    for (const auto &[field, text] : {std::pair<const char *, const std::string *>{"input", &request.input},
                                      {"output", &request.output},
                                      {"to", &request.to},
                                      {"format", request.format ? &*request.format : nullptr}})
        if (text && text->size() > kMaxRequestTextBytes)
            return make_error(std::string("conversion ") + field + " is longer than " +
                              std::to_string(kMaxRequestTextBytes) + " bytes");
    std::string job_id = new_job_id();
    std::string request_json = write_conversion_request(request);

    // The worker makes the job's workspace and starts its engine while the row goes to the disk:
    // the synced write takes about as long as those steps, and the job now waits for the longer
    // of the two instead of both. Until it learns the row is there, the worker writes nothing of
    // the job, and a job whose row was refused leaves no engine and no folder behind.
    std::promise<bool> row_settled;
    Status worker = start_worker(job_id, request, row_settled.get_future().share(), true);

    // The row and its queued event are one write, shared with the workers' writes of the moment.
    // The queue number counts the rows of the same commit written before it. Synced: the caller is
    // told the job was accepted.
    std::optional<JobSnapshot> inserted;
    Status written = m_store->write_synced([&](Database &db) -> Status {
        TRY(insert_job_row(db, job_id, request, request_json, instance_id()));
        ignore_failure(record_job_event(db, job_id), "the change stands in the job's row; a lost event must not undo it");
        inserted = TRY(select_job(db, job_id));
        return {};
    });
    row_settled.set_value(written.ok() && inserted.has_value());
    if (written.is_error())
        return in_context("insert job: ", written.failure());
    if (!inserted)
        return make_error("inserted job not found");
    if (worker.is_error())
        fail_unstarted(job_id, worker.error());
    return *inserted;
}

Result<std::optional<JobSnapshot>> JobService::get(const std::string &job_id) {
    auto job = TRY(m_store->read([&](Database &db) { return select_job(db, job_id); }));
    if (job)
        tell_unrecorded_end(*job);
    return job;
}

// A run whose end the store cannot take yet (a full disk) has ended all the same: its readers are
// told so, and why the job still reads as it did, instead of a run that seems to go on.
void JobService::tell_unrecorded_end(JobSnapshot &job) const {
    if (job.status != "queued" && job.status != "running" && job.status != "cancelling")
        return;
    if (auto told = m_reconciler->unrecorded_end(job.job_id))
        job.message = std::move(*told);
}

Result<std::optional<JobArtifactRow>> JobService::artifact_info(const std::string &job_id) {
    return m_store->read([&](Database &db) -> Result<std::optional<JobArtifactRow>> {
        auto row = select_job_artifact(db, job_id);
        if (row.is_error())
            return in_context("read artifact metadata: ", row.failure());
        return row;
    });
}

Result<std::vector<StoredJobEvent>> JobService::events_since(int64_t after, const std::vector<std::string> &topics,
                                                             int64_t limit, int64_t max_bytes) {
    return m_store->read([&](Database &db) { return select_job_events_since(db, after, topics, limit, max_bytes); });
}

Result<std::vector<JobSnapshot>> JobService::list(int64_t limit) {
    int64_t clamped = limit < 1 ? 1 : (limit > 200 ? 200 : limit);
    auto listed = m_store->read([&](Database &db) -> Result<std::vector<JobSnapshot>> {
        auto stmt = TRY(db.prepare(select_newest_sql()));
        TRY(stmt.bind(1, clamped));
        std::vector<JobSnapshot> jobs;
        while (TRY(stmt.step()))
            jobs.push_back(TRY(read_snapshot_row(stmt)));
        return jobs;
    });
    if (listed.ok())
        for (JobSnapshot &job : listed.value())
            tell_unrecorded_end(job);
    return listed;
}

Result<std::optional<JobSnapshot>> JobService::retry(const std::string &job_id) {
    auto current = TRY(get(job_id));
    if (!current)
        return std::optional<JobSnapshot>();
    if (!is_retryable(current->status) && !has_live_worker(job_id)) {
        // Perhaps nobody runs it any more: an ending not yet written, a dead owner.
        reconcile_now();
        current = TRY(get(job_id));
        if (!current)
            return std::optional<JobSnapshot>();
    }
    if (!is_retryable(current->status))
        return current;

    auto stored = m_store->read([&](Database &db) { return select_job_request(db, job_id); });
    if (stored.is_error())
        return in_context("load retry request: ", stored.failure());
    auto decoded = read_conversion_request_text(stored.value());
    if (decoded.is_error())
        return in_context("decode retry request: ", decoded.failure());
    // Compare and set: of two retries (two windows, two instances) one wins, and only it starts a
    // run. Synced: the caller is told the job is queued again.
    bool won = TRY(m_store->write_synced([&](Database &db) -> Result<bool> {
        if (!TRY(requeue_ended_job(db, job_id, instance_id())))
            return false;
        ignore_failure(record_job_event(db, job_id), "the change stands in the job's row; a lost event must not undo it");
        return true;
    }));
    std::optional<ConversionRequest> request;
    if (won)
        request = decoded.release_value();
    if (!request)
        return get(job_id);

    if (Status worker = start_worker(job_id, *request, row_already_written()); worker.is_error())
        fail_unstarted(job_id, worker.error());
    return get(job_id);
}

Result<bool> JobService::cancel(const std::string &job_id) {
    CancelFlag flag = TRY(m_cancel_flags->with_locked([&](auto &flags) -> CancelFlag {
        auto found = flags.find(job_id);
        return found == flags.end() ? nullptr : found->second;
    }));
    if (!flag) {
        // No worker of this process runs it; if nobody else does either, end it now.
        reconcile_now();
        return false;
    }

    // The record first, the flag only once it says cancelling: a store that refuses the write
    // (locked by another process, say) answers its error and the job runs on, so the answer always
    // agrees with how the job ends.
    // The cancelling event goes in with the mark, before the worker can end the job, so events
    // read in order. Lazy: the engine is killed without waiting for the disk; the cancelled end
    // is synced, and a mark lost with the power leaves a job that recovery ends interrupted.
    bool changed = TRY(m_store->write(Durability::Lazy, [&](Database &db) -> Result<bool> {
        bool marked = TRY(mark_job_cancelling(db, job_id));
        if (marked)
            ignore_failure(record_job_event(db, job_id), "the change stands in the job's row; a lost event must not undo it");
        return marked;
    }));
    if (changed) {
        flag->store(true);
        kill_engine_of(job_id);
    }
    return changed;
}

// The worker would see the flag only at its next look; the engine is killed now, which wakes the
// worker at once. A worker whose engine is not registered yet sees the flag before it waits.
void JobService::kill_engine_of(const std::string &job_id) {
    auto engine = m_children->with_locked([&](auto &children) -> SharedEngineProcess {
        auto found = children.find(job_id);
        return found == children.end() ? nullptr : found->second;
    });
    if (engine.ok() && engine.value())
        ignore_failure(engine.value()->with_locked([](std::optional<ChildProcess> &child) {
            if (child)
                ignore_failure(child->kill(), "the engine may have ended already; its worker's wait tells how it ended");
        }), "a poisoned engine lock fails the worker's next look too, which ends the run");
}

void JobService::fail_unstarted(const std::string &job_id, const std::string &message) {
    // A final state: synced. A job the user was told is queued is never left queued without a
    // worker: an ending the database does not take now goes to the reconciler, as a worker's does.
    JobEnding ending{job_id, "failed", message, 0, "", message, now()};
    Status written = m_store->write_synced([&](Database &db) { return write_job_ending(db, ending); });
    if (written.ok())
        return;
    diagnostic("cannot record that " + job_id + " did not start yet: " + written.error());
    m_reconciler->hand_over(std::move(ending), written.error());
}

bool JobService::has_live_worker(const std::string &job_id) {
    return m_cancel_flags->with_locked([&](auto &flags) { return flags.count(job_id) > 0; }).value_or(false);
}

Status JobService::start_worker(const std::string &job_id, const ConversionRequest &request, RowWritten row_written,
                                bool new_job) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    ignore_failure(m_cancel_flags->with_locked([&](auto &flags) { flags[job_id] = flag; }), "a poisoned lock fails the next use too, which answers it");

    if (auto connections = m_store->open_readers(); connections.is_error()) {
        remove_cancel_flag(*m_cancel_flags, job_id, flag);
        return in_context(kNoReadersText, connections.failure());
    }

    auto worker = std::make_shared<JobWorker>(m_jobs_dir, m_cli_path, m_children, m_store,
                                              instance_id(), m_reconciler, m_closing, m_removal);
    auto registry = m_cancel_flags;
    Status started = m_workers->start("vaxo-job-" + std::to_string(++m_workers_started),
                                      [worker, registry, job_id, request, flag, row_written, new_job]() mutable {
        worker->execute(job_id, request, flag, row_written, new_job);
        worker.reset();  // lets go of what the worker shares (the store, the reconciler) before the flag goes
        remove_cancel_flag(*registry, job_id, flag);
    });
    if (started.is_error()) {
        remove_cancel_flag(*m_cancel_flags, job_id, flag);
        return in_context("cannot start conversion worker: ", started.failure());
    }
    return {};
}

void JobService::stop_engines_for_exit() {
    m_closing->store(true);  // first: a worker that sees its engine end reads it
    terminate_children();
}

void JobService::close_at_exit(std::chrono::milliseconds limit) {
    stop_engines_for_exit();
    if (!m_workers->join_all_within(limit))
        diagnostic("a job worker was still writing at exit; its job is recovered at the next start");
    if (m_instance_lock)
        m_instance_lock->withdraw();
}

void JobService::terminate_children() {
    auto handles = m_children->with_locked([](auto &children) {
        std::vector<SharedEngineProcess> all;
        for (auto &[id, handle] : children)
            all.push_back(handle);
        return all;
    });
    if (handles.is_error())
        return;
    for (auto &handle : handles.value()) {
        ignore_failure(handle->with_locked([](std::optional<ChildProcess> &child) {
            if (!child)
                return;
            ignore_failure(child->kill(), "the engine may have ended already; the wait below reaps it either way");
            ignore_failure(child->wait(), "only reaps the engine as the service ends: nobody is left to tell");
        }), "the service is ending: nobody is left to tell");
    }
}

}  // namespace vaxo
