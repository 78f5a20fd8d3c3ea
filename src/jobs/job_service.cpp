#include "jobs/job_service.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "artifacts/artifact_store.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/paths.h"
#include "core/time.h"
#include "jobs/job_worker.h"
#include "jobs/schema.h"

namespace vaxo {

namespace {

constexpr const char *kConnectionLockText = "jobs database lock poisoned";
constexpr const char *kCancelLockText = "cancel lock poisoned";
constexpr int64_t kEventMaxAgeSeconds = 604800;
constexpr int64_t kEventKeepCount = 5000;

// Built once and never destroyed: detached workers may still read them while the process exits.
const std::string &select_one_sql() {
    static const std::string *sql =
        new std::string(std::string("SELECT ") + std::string(kSnapshotColumns) + " FROM jobs WHERE job_id=?1");
    return *sql;
}
const std::string &select_newest_sql() {
    static const std::string *sql = new std::string(std::string("SELECT ") + std::string(kSnapshotColumns) +
                                                    " FROM jobs ORDER BY created_at DESC LIMIT ?1");
    return *sql;
}

Result<std::optional<JobSnapshot>> select_job(Database &db, const std::string &job_id) {
    auto stmt = TRY(db.prepare(select_one_sql()));
    TRY(stmt.bind(1, job_id));
    if (!TRY(stmt.step()))
        return std::optional<JobSnapshot>();
    return std::optional<JobSnapshot>(TRY(read_snapshot_row(stmt)));
}

// Every live instance holds the data directory's instance lock shared; only an instance that
// finds no other one live gets it exclusively, and only that one recovers jobs and cleans the
// workspace. So no instance ever marks another live instance's jobs as interrupted, whichever
// of them started first.
struct InstanceLock {
    int fd = -1;
    bool exclusive = false;
};

InstanceLock take_instance_lock(const std::string &data_dir) {
    std::string path = join_path(data_dir, "instance.lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return {};
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return {fd, true};
    // Another instance is live, or is still opening with the lock held exclusively for a moment.
    for (int tries = 0; tries < 200; ++tries) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0)
            return {fd, false};
        usleep(50'000);
    }
    close(fd);
    return {};
}

void name_this_thread(const std::string &name) {
    // Linux keeps 15 bytes of a thread name.
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

Status record_job_event(Database &db, const std::string &job_id) {
    auto snapshot = TRY(select_job(db, job_id));
    if (!snapshot)
        return {};
    auto stmt = TRY(db.prepare("INSERT INTO job_events(topic,job_id,payload_json,created_at) VALUES (?1,?2,?3,?4)"));
    TRY(stmt.bind(1, "converter.job.event"));
    TRY(stmt.bind(2, job_id));
    TRY(stmt.bind(3, snapshot_to_compact_json(*snapshot)));
    TRY(stmt.bind(4, now()));
    return stmt.run();
}

void prune_job_events(Database &db) {
    if (auto stmt = db.prepare("DELETE FROM job_events WHERE created_at<?1"); stmt.ok()) {
        (void)stmt->bind(1, now() - kEventMaxAgeSeconds);
        (void)stmt->run();
    }
    if (auto stmt = db.prepare("DELETE FROM job_events WHERE event_sequence <= (\n"
                               "SELECT MAX(event_sequence) - ?1 FROM job_events\n)");
        stmt.ok()) {
        (void)stmt->bind(1, kEventKeepCount);
        (void)stmt->run();
    }
}

JobService::JobService(std::string jobs_dir, std::string cli_path, Database connection)
    : m_jobs_dir(std::move(jobs_dir)),
      m_cli_path(std::move(cli_path)),
      m_cancel_flags(std::make_shared<CancelFlagRegistry>(kCancelLockText)),
      m_children(std::make_shared<ChildRegistry>("child registry lock poisoned")),
      m_connection(std::make_unique<Guarded<Database>>(kConnectionLockText, std::move(connection))) {}

JobService::~JobService() {
    if (m_instance_lock_fd >= 0)
        close(m_instance_lock_fd);
}

Result<std::shared_ptr<JobService>> JobService::open(const std::string &database_path, const std::string &engine_path) {
    std::string data_dir = parent_dir(database_path);
    if (auto made = create_directories(data_dir); made.is_error())
        return make_error("create job directory: " + made.error());

    auto opened = Database::open(database_path);
    if (opened.is_error())
        return make_error("open jobs database: " + opened.error());
    Database db = opened.release_value();

    if (auto batch = db.exec(kJobsSchemaBatch); batch.is_error())
        return make_error("initialize jobs database: " + batch.error());
    (void)db.exec(kOverwriteMigration);  // fails harmlessly once the column exists

    InstanceLock instance_lock = take_instance_lock(data_dir);
    auto release_lock = [&] {
        if (instance_lock.fd >= 0)
            close(instance_lock.fd);
    };
    if (instance_lock.exclusive) {
        auto stmt = db.prepare("UPDATE jobs SET status='interrupted', message='interrupted by host restart', "
                               "finished_at=?1 WHERE status IN ('queued','running','cancelling')");
        Status recovered = stmt.is_error() ? Status(stmt.release_error()) : Status();
        if (recovered.ok()) {
            recovered = stmt->bind(1, now());
            if (recovered.ok())
                recovered = stmt->run();
        }
        if (recovered.is_error()) {
            release_lock();
            return make_error("recover interrupted jobs: " + recovered.error());
        }
    }

    std::string jobs_dir = join_path(data_dir, "jobs");
    if (auto made = create_directories(jobs_dir); made.is_error()) {
        release_lock();
        return make_error("create job workspace: " + made.error());
    }

    if (instance_lock.exclusive) {
        prune_expired_artifacts(db, jobs_dir);
        prune_abandoned_attempts(db, jobs_dir);
        prune_job_events(db);
        // From now on this instance is one live instance among others (no job of it runs yet).
        while (flock(instance_lock.fd, LOCK_SH) != 0 && errno == EINTR) {
        }
    }

    auto service = std::make_shared<JobService>(jobs_dir, engine_path, std::move(db));
    service->m_instance_lock_fd = instance_lock.fd;
    service->m_owns_data_directory = instance_lock.exclusive;
    return service;
}

std::string JobService::database_path() const { return join_path(parent_dir(m_jobs_dir), "jobs.sqlite3"); }

Result<JobSnapshot> JobService::insert(const ConversionRequest &request) {
    if (!request.params.is_object())
        return make_error("conversion params must be a JSON object");
    std::string job_id = new_job_id();
    std::string request_json = write_conversion_request(request);

    TRY(with_connection([&](Database &db) -> Status {
        auto stmt = db.prepare("INSERT INTO jobs(job_id,input,output,dst_format,src_format,overwrite,request_json,"
                               "status,created_at) VALUES (?1,?2,'',?3,?4,?5,?6,'queued',?7)");
        if (stmt.is_error())
            return make_error("insert job: " + stmt.error());
        Status bound = stmt->bind(1, job_id);
        if (bound.ok()) bound = stmt->bind(2, request.input);
        if (bound.ok()) bound = stmt->bind(3, request.to);
        if (bound.ok()) bound = stmt->bind(4, request.format);
        if (bound.ok()) bound = stmt->bind(5, request.overwrite);
        if (bound.ok()) bound = stmt->bind(6, request_json);
        if (bound.ok()) bound = stmt->bind(7, now());
        if (bound.ok()) bound = stmt->run();
        if (bound.is_error())
            return make_error("insert job: " + bound.error());
        return {};
    }));

    auto inserted = TRY(get(job_id));
    if (!inserted)
        return make_error("inserted job not found");
    record_event(job_id);
    start_worker(job_id, request);
    return *inserted;
}

Result<std::optional<JobSnapshot>> JobService::get(const std::string &job_id) {
    return with_connection([&](Database &db) { return select_job(db, job_id); });
}

Result<std::vector<JobSnapshot>> JobService::list(int64_t limit) {
    int64_t clamped = limit < 1 ? 1 : (limit > 200 ? 200 : limit);
    return with_connection([&](Database &db) -> Result<std::vector<JobSnapshot>> {
        auto stmt = TRY(db.prepare(select_newest_sql()));
        TRY(stmt.bind(1, clamped));
        std::vector<JobSnapshot> jobs;
        while (TRY(stmt.step()))
            jobs.push_back(TRY(read_snapshot_row(stmt)));
        return jobs;
    });
}

Result<std::optional<JobSnapshot>> JobService::retry(const std::string &job_id) {
    auto current = TRY(get(job_id));
    if (!current)
        return std::optional<JobSnapshot>();
    const std::string &status = current->status;
    if (status != "failed" && status != "cancelled" && status != "interrupted")
        return current;

    ConversionRequest request = TRY(with_connection([&](Database &db) -> Result<ConversionRequest> {
        auto stored = [&]() -> Result<std::string> {
            auto stmt = TRY(db.prepare("SELECT request_json FROM jobs WHERE job_id=?1"));
            TRY(stmt.bind(1, job_id));
            if (!TRY(stmt.step()))
                return make_error("Query returned no rows");
            return stmt.column_text(0);
        }();
        if (stored.is_error())
            return make_error("load retry request: " + stored.error());
        auto decoded = read_conversion_request_text(stored.value());
        if (decoded.is_error())
            return make_error("decode retry request: " + decoded.error());
        auto stmt = TRY(db.prepare("UPDATE jobs SET status='queued',progress=0,message='queued for retry',stdout='',"
                                   "stderr='',finished_at=NULL WHERE job_id=?1"));
        TRY(stmt.bind(1, job_id));
        TRY(stmt.run());
        return decoded.release_value();
    }));

    record_event(job_id);
    start_worker(job_id, request);
    return get(job_id);
}

Result<bool> JobService::cancel(const std::string &job_id) {
    CancelFlag flag = TRY(m_cancel_flags->with_locked([&](auto &flags) -> CancelFlag {
        auto found = flags.find(job_id);
        return found == flags.end() ? nullptr : found->second;
    }));
    if (!flag)
        return false;

    // The record first, the flag only once it says cancelling: a store that refuses the write
    // (locked by another process, say) answers its error and the job runs on, so the answer always
    // agrees with how the job ends.
    bool changed = TRY(with_connection([&](Database &db) -> Result<bool> {
        auto stmt = TRY(db.prepare("UPDATE jobs SET status='cancelling',message='cancellation requested' "
                                   "WHERE job_id=?1 AND status IN ('queued','running')"));
        TRY(stmt.bind(1, job_id));
        TRY(stmt.run());
        return db.changes() > 0;
    }));
    if (changed) {
        flag->store(true);
        kill_engine_of(job_id);
        record_event(job_id);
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
        (void)engine.value()->with_locked([](std::optional<ChildProcess> &child) {
            if (child)
                (void)child->kill();
        });
}

void JobService::record_event(const std::string &job_id) {
    (void)with_connection([&](Database &db) { (void)record_job_event(db, job_id); });
}

void JobService::fail_unstarted(const std::string &job_id, const std::string &message) {
    (void)with_connection([&](Database &db) {
        if (auto stmt = db.prepare("UPDATE jobs SET status='failed',progress=0,message=?2,stdout='',stderr=?2,"
                                   "finished_at=?3 WHERE job_id=?1");
            stmt.ok()) {
            (void)stmt->bind(1, job_id);
            (void)stmt->bind(2, message);
            (void)stmt->bind(3, now());
            (void)stmt->run();
        }
        (void)record_job_event(db, job_id);
    });
}

void JobService::start_worker(const std::string &job_id, const ConversionRequest &request) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    (void)m_cancel_flags->with_locked([&](auto &flags) { flags[job_id] = flag; });

    auto connection = Database::open(database_path());
    if (connection.is_error()) {
        remove_cancel_flag(*m_cancel_flags, job_id, flag);
        fail_unstarted(job_id, "cannot open worker database: " + connection.error());
        return;
    }

    auto worker = std::make_shared<JobWorker>(m_jobs_dir, m_cli_path, m_children, connection.release_value());
    auto registry = m_cancel_flags;
    try {
        std::thread thread([worker, registry, job_id, request, flag]() mutable {
            name_this_thread("vaxo-job-" + job_id);
            worker->execute(job_id, request, flag);
            worker.reset();  // closes the worker's connection before the flag is withdrawn
            remove_cancel_flag(*registry, job_id, flag);
        });
        thread.detach();
    } catch (const std::system_error &error) {
        remove_cancel_flag(*m_cancel_flags, job_id, flag);
        fail_unstarted(job_id, std::string("cannot start conversion worker: ") + error.code().message());
    }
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
        (void)handle->with_locked([](std::optional<ChildProcess> &child) {
            if (!child)
                return;
            (void)child->kill();
            (void)child->wait();
        });
    }
}

}  // namespace vaxo
