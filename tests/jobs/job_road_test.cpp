// The job road under bad luck: results the engine did not vouch for, endings that cannot be
// written, instances that die, clock steps, damaged stores and descriptor bursts.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "artifacts/artifact_store.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/time.h"
#include "jobs/instance_locks.h"
#include "jobs/job_worker.h"
#include "other_instance.h"
#include "registered_artifact.h"
#include "test_support/job_fixture.h"
#include "test_support/query_text.h"

using namespace vaxo;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace {

int open_descriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

std::string descriptor_list() {
    std::string out;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[512] = {0};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        (void)!readlink(link.c_str(), target, sizeof target - 1);
        out += std::string(entry->d_name) + " -> " + target + "\n";
    }
    closedir(dir);
    return out;
}

// Takes every descriptor the process may open (under a lowered limit) until it goes.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit tight = m_saved;
        tight.rlim_cur = static_cast<rlim_t>(open_descriptors() + 64);
        setrlimit(RLIMIT_NOFILE, &tight);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            m_filler.push_back(fd);
    }
    ~DescriptorsExhausted() {
        for (int fd : m_filler)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    std::vector<int> m_filler;
};

bool process_gone(pid_t pid) {
    auto identity = process_identity(pid);
    if (!identity)
        return true;
    auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
    return text.is_error() || text->find(") Z") != std::string::npos;
}

class JobRoad : public JobFixture {
protected:
    void SetUp() override { ASSERT_TRUE(write_file(input_file(), "o 1\n").ok()); }

    JobSnapshot run_to_end(JobService &service, const ConversionRequest &r) {
        auto job = service.insert(r);
        EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.error());
        return wait_until_ended(service, job->job_id);
    }

    void put_job(Database &db, const std::string &id, const std::string &status, const std::string &owner = "",
                 std::optional<ProcessIdentity> engine = std::nullopt) {
        auto stmt = db.prepare(
            "INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,created_at,owner,engine_pid,engine_started) "
            "VALUES (?1,?4,'','glb',?5,?2,strftime('%s','now'),NULLIF(?3,''),?6,?7)");
        ASSERT_TRUE(stmt.ok()) << stmt.error();
        (void)stmt->bind(1, id);
        (void)stmt->bind(2, status);
        (void)stmt->bind(3, owner);
        (void)stmt->bind(4, input_file());
        (void)stmt->bind(5, R"({"input":")" + input_file() + R"(","output":"","to":"glb","format":null,"params":{},"overwrite":false})");
        (void)stmt->bind(6, engine ? std::optional<int64_t>(engine->pid) : std::nullopt);
        (void)stmt->bind(7, engine ? std::optional<std::string>(engine->started) : std::nullopt);
        ASSERT_TRUE(stmt->run().ok());
    }

    ScopedEnv m_env;
};

}  // namespace

TEST_F(JobRoad, AnExitZeroWithoutASuccessfulResultIsAFailedRun) {
    auto service = open_service();
    struct Case {
        const char *result;
        const char *message;
    };
    const Case cases[] = {
        {"<none>", "engine exited without writing its result"},
        {"", "engine wrote an empty result"},
        {"  \n", "engine wrote an empty result"},
        {R"({"success":tr)", "engine wrote an unreadable result"},
        {"[1,2]", "engine wrote an unreadable result"},
        {R"({"engine":"fake","success":false})", "engine reported that the conversion did not succeed"},
    };
    for (const auto &c : cases) {
        ScopedEnv env{{"FAKE_ENGINE_RESULT", c.result}};
        auto job = run_to_end(*service, request());
        EXPECT_EQ(job.status, "failed") << c.result;
        EXPECT_EQ(job.message.rfind(c.message, 0), 0u) << c.result << ": " << job.message;
        EXPECT_EQ(job.stdout_text.find(R"("success":true)"), std::string::npos) << job.stdout_text;
    }
    auto db = inspect();
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM artifacts"), "0");
}

TEST_F(JobRoad, AnEndingThatCannotBeWrittenIsWrittenOnceTheDatabaseTakesWrites) {
    auto service = open_service();
    auto db = inspect();
    // Every end of a run fails as on a full disk; the rest of the store still answers.
    ASSERT_TRUE(db.exec("CREATE TRIGGER full_disk BEFORE UPDATE OF status ON jobs WHEN NEW.status IN "
                        "('ready','failed','cancelled') BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
                    .ok());
    auto job = service->insert(request()).value();
    ASSERT_TRUE(service->wait_for_workers(std::chrono::seconds(30)));
    auto stuck = service->get(job.job_id).value();
    EXPECT_EQ(stuck->status, "running");
    // Its readers are told the run has ended, how, and why the store does not say so yet.
    EXPECT_EQ(stuck->message.rfind("the run has ended (failed: cannot register private artifact), but the job "
                                   "store cannot record its end yet (database or disk is full",
                                   0),
              0u)
        << stuck->message;
    EXPECT_EQ(service->list(1).value().at(0).message, stuck->message);
    EXPECT_FALSE(service->cancel(job.job_id).value());
    EXPECT_EQ(service->retry(job.job_id).value()->status, "running");  // still cannot be written

    ASSERT_TRUE(db.exec("DROP TRIGGER full_disk").ok());
    service->reconcile_now();
    auto ended = service->get(job.job_id).value();
    EXPECT_EQ(ended->status, "failed");
    EXPECT_EQ(ended->message, "cannot register private artifact");
    EXPECT_NE(ended->stderr_text.find("database or disk is full"), std::string::npos) << ended->stderr_text;
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM artifacts"), "0");
    ASSERT_EQ(service->retry(job.job_id).value()->status == "failed", false);
    EXPECT_EQ(wait_until_ended(*service, job.job_id).status, "ready");
}

TEST_F(JobRoad, ReadyIsNeverWrittenWithoutItsArtifact) {
    auto service = open_service();
    auto db = inspect();
    ASSERT_TRUE(db.exec("CREATE TABLE ready_without_artifact(job_id TEXT);"
                        "CREATE TRIGGER watch AFTER UPDATE OF status ON jobs WHEN NEW.status='ready' AND NOT EXISTS "
                        "(SELECT 1 FROM artifacts WHERE job_id=NEW.job_id AND state='ready') BEGIN "
                        "INSERT INTO ready_without_artifact VALUES (NEW.job_id); END")
                    .ok());
    EXPECT_EQ(run_to_end(*service, request()).status, "ready");

    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON artifact_members BEGIN "
                        "SELECT RAISE(ABORT, 'injected member failure'); END")
                    .ok());
    auto failed = run_to_end(*service, request());
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.message, "cannot register private artifact");
    EXPECT_NE(failed.stderr_text.find("injected member failure"), std::string::npos);
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM ready_without_artifact"), "0");
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM artifacts WHERE job_id='" + failed.job_id + "'"), "0");
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM job_events WHERE job_id='" + failed.job_id +
                                 "' AND json_extract(payload_json,'$.status')='ready'"),
              "0");

    // A ready job without an artifact, as an older host could leave it, is ended at the next start.
    ASSERT_TRUE(db.exec("DROP TRIGGER refuse; DROP TRIGGER watch").ok());
    put_job(db, "job-orphaned-ready", "ready");
    service.reset();
    service = open_service();
    auto orphaned = service->get("job-orphaned-ready").value();
    EXPECT_EQ(orphaned->status, "failed");
    EXPECT_EQ(orphaned->message, "cannot register private artifact");
}

TEST_F(JobRoad, AJobWhoseRowIsRefusedLeavesNoEngineAndNoFolder) {
    // The worker starts the engine while the row waits on the store's lock; the row is then
    // refused (as on a full disk): the caller hears it, and nothing of the job stays behind.
    auto service = open_service();
    std::string pid_file = m_dir.path() + "/engine.pid";
    m_env.set("FAKE_ENGINE_PID_FILE", pid_file);
    m_env.set("FAKE_ENGINE_SLEEP_MS", "60000");
    auto db = inspect();
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE").ok());
    std::optional<Result<JobSnapshot>> inserted;
    std::thread submit([&] { inserted = service->insert(request()); });
    auto pid_text = [&] { return read_file(pid_file).value_or(""); };
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
         pid_text().empty() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string engine_pid = pid_text();
    // Not ASSERT: the submitting thread is joined before the test may return.
    EXPECT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON jobs BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END").ok());
    EXPECT_TRUE(db.exec("COMMIT").ok());
    submit.join();
    ASSERT_FALSE(engine_pid.empty()) << "the engine did not start while the row waited";
    ASSERT_TRUE(inserted && inserted->is_error());
    EXPECT_EQ(inserted->error(), "insert job: database or disk is full");

    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !service->cancel_flags()->with_locked([](auto &flags) { return flags.empty(); }).value_or(true) &&
         std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(engine_pid))));
    std::vector<std::string> left;
    if (DIR *jobs = opendir((data_dir() + "/jobs").c_str())) {
        while (dirent *entry = readdir(jobs))
            if (entry->d_name[0] != '.')
                left.push_back(entry->d_name);
        closedir(jobs);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM jobs"), "0");

    ASSERT_TRUE(db.exec("DROP TRIGGER refuse").ok());
    m_env.set("FAKE_ENGINE_SLEEP_MS", "0");
    EXPECT_EQ(run_to_end(*service, request()).status, "ready");
}

// Another instance killed while this one runs: its jobs end interrupted and its engine is gone,
// whether a look is asked for (a retry or a cancel asks) or not: the survivor learns of the end by
// itself, without a restart.
TEST_F(JobRoad, ASurvivorEndsTheJobsOfAnInstanceThatDied) {
    struct Case {
        const char *name;
        bool look_asked;
    };
    const Case cases[] = {{"a look asked for", true}, {"no look asked for", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto survivor = open_service();
        std::string pid_file = m_dir.path() + "/engine.pid";
        (void)unlink(pid_file.c_str());
        m_env.set("FAKE_ENGINE_PID_FILE", pid_file);
        m_env.set("FAKE_ENGINE_SLEEP_MS", "60000");
        SpawnOptions options;
        options.program = JOB_HOST_STUB_PATH;
        options.args = {database_path(), FAKE_ENGINE_PATH, input_file()};
        options.stdout_spec.mode = StdioMode::Pipe;
        options.tie_to_host = true;
        auto host = ChildProcess::spawn(options);
        ASSERT_TRUE(host.ok()) << host.error();
        struct KillAtEnd {
            ChildProcess &child;
            ~KillAtEnd() {
                (void)child.kill();
                (void)child.wait();
            }
        } kill_at_end{host.value()};
        std::string line;
        pollfd readable{host->stdout_pipe(), POLLIN, 0};
        for (char ch = 0; ch != '\n' && poll(&readable, 1, 90'000) == 1 && read(host->stdout_pipe(), &ch, 1) == 1;)
            line += ch;
        ASSERT_NE(line.find(" running\n"), std::string::npos) << line;
        line = line.substr(0, line.find(' '));
        EXPECT_EQ(survivor->get(line).value()->status, "running");
        auto pid_text = [&] { return read_file(pid_file).value_or(""); };
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             pid_text().empty() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(pid_text().empty());
        pid_t engine = static_cast<pid_t>(std::stol(pid_text()));

        ASSERT_TRUE(host->kill().ok());  // kill -9 of the other instance
        ASSERT_TRUE(host->wait().ok());
        m_env.set("FAKE_ENGINE_SLEEP_MS", "0");
        if (c.look_asked)
            survivor->reconcile_now();
        else
            wait_for(*survivor, line, [](const JobSnapshot &j) { return j.status != "running"; }, 10'000);
        auto job = survivor->get(line).value();
        EXPECT_EQ(job->status, "interrupted");
        EXPECT_TRUE(process_gone(engine));
        EXPECT_FALSE(survivor->cancel(line).value());
        EXPECT_EQ(survivor->retry(line).value()->message, "queued for retry");
        EXPECT_EQ(wait_until_ended(*survivor, line).status, "ready");
    }
}

// A host alone with nothing to recover reads nothing: after its first look it looks again only
// when an instance comes or goes.
TEST_F(JobRoad, AnIdleHostLooksOnlyWhenAnInstanceComesOrGoes) {
    auto service = open_service();
    auto passes_within = [&](size_t at_least, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (service->reconcile_passes() < at_least && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return service->reconcile_passes();
    };
    ASSERT_GE(passes_within(1, std::chrono::seconds(5)), 1u);  // the look once its start is over
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t settled = service->reconcile_passes();
    const size_t reads = service->store()->reads();
    const size_t commits = service->store()->synced_commits() + service->store()->lazy_commits();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(service->reconcile_passes(), settled) << "an idle host looked again";
    EXPECT_EQ(service->store()->reads(), reads) << "an idle host read the store";
    EXPECT_EQ(service->store()->synced_commits() + service->store()->lazy_commits(), commits);

    std::string failure;
    auto other = OtherInstance::start(database_path(), FAKE_ENGINE_PATH, &failure);  // its lock file appears
    ASSERT_TRUE(other) << failure;
    EXPECT_GT(passes_within(settled + 1, std::chrono::seconds(5)), settled);
    const size_t with_other = service->reconcile_passes();
    other->close();  // its lock file goes
    EXPECT_GT(passes_within(with_other + 1, std::chrono::seconds(5)), with_other);
}

TEST_F(JobRoad, EnginesOfADeadInstanceAreKilledBeforeItsJobsAreInterrupted) {
    struct Case {
        const char *name;
        std::string owner;
        bool owner_live;
        bool recovered;
    };
    std::string failure;
    auto live_other = OtherInstance::start(database_path(), FAKE_ENGINE_PATH, &failure);
    ASSERT_TRUE(live_other) << failure;
    {
        auto db = inspect();
        ASSERT_TRUE(create_directories(data_dir() + "/instances").ok());
        ASSERT_TRUE(write_file(data_dir() + "/instances/0123abcd.lock", "").ok());  // its holder is gone
    }
    const Case cases[] = {
        {"owner's lock file left unheld", "0123abcd", false, true},
        {"owner's lock file gone", "89abcdef", false, true},
        {"owner live", live_other->instance_id(), true, false},
    };
    std::vector<ChildProcess> engines;
    {
        auto db = inspect();
        for (const auto &c : cases) {
            SpawnOptions options;
            options.program = "/bin/sleep";
            options.args = {"60"};
            engines.push_back(ChildProcess::spawn(options).release_value());
            put_job(db, std::string("job-") + c.name, "running", c.owner, process_identity(engines.back().pid()));
        }
    }
    auto survivor = open_service();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        auto job = survivor->get(std::string("job-") + c.name).value();
        EXPECT_EQ(job->status, c.recovered ? "interrupted" : "running") << c.name;
        auto exited = engines[i].try_wait().value();
        EXPECT_EQ(exited.has_value(), c.recovered) << c.name;
        if (!exited) {
            (void)engines[i].kill();
            (void)engines[i].wait();
        } else {
            EXPECT_EQ(exited->signal, SIGKILL) << c.name;
        }
    }
    EXPECT_FALSE(is_regular_file(data_dir() + "/instances/0123abcd.lock"));
}

// Only a lock taken proves another instance dead: a look at its lock file that fails for any
// other reason leaves its running jobs (and their engines) alone, and says so once.
TEST_F(JobRoad, ALookAtAnotherInstanceThatFailsLeavesItsJobsAlone) {
    struct Case {
        const char *name;
        bool out_of_descriptors;  // else its lock file is swapped for a link to it
    };
    const Case cases[] = {{"out of descriptors", true}, {"lock file behind a symbolic link", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string failure;
        auto live_other = OtherInstance::start(database_path(), FAKE_ENGINE_PATH, &failure);
        ASSERT_TRUE(live_other) << failure;
        auto survivor = open_service();
        std::string lock = data_dir() + "/instances/" + live_other->instance_id() + ".lock";
        SpawnOptions options;
        options.program = "/bin/sleep";
        options.args = {"60"};
        auto engine = ChildProcess::spawn(options).release_value();
        std::string id = std::string("job-") + (c.out_of_descriptors ? "fds" : "link");
        {
            auto db = inspect();
            put_job(db, id, "running", live_other->instance_id(), process_identity(engine.pid()));
        }
        testing::internal::CaptureStderr();
        if (!c.out_of_descriptors) {
            EXPECT_EQ(rename(lock.c_str(), (lock + ".real").c_str()), 0);
            EXPECT_EQ(symlink((lock + ".real").c_str(), lock.c_str()), 0);
        }
        {
            std::optional<DescriptorsExhausted> exhausted;
            if (c.out_of_descriptors)
                exhausted.emplace();
            survivor->reconcile_now();
        }
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(survivor->get(id).value()->status, "running");
        EXPECT_FALSE(engine.try_wait().value().has_value());  // its engine was not killed
        EXPECT_NE(said.find("REDOVovaziviz cannot tell whether instance " + live_other->instance_id() + " is live"),
                  std::string::npos)
            << said;
        (void)engine.kill();
        (void)engine.wait();
        if (!c.out_of_descriptors) {
            ASSERT_EQ(unlink(lock.c_str()), 0);
            ASSERT_EQ(rename((lock + ".real").c_str(), lock.c_str()), 0);
        }
        auto db = inspect();
        ASSERT_TRUE(db.exec("DELETE FROM jobs").ok());
    }
}

// A clean exit leaves no lock file, and the lock files of dead instances go once their jobs are
// recovered (with or without jobs to recover).
TEST_F(JobRoad, LockFilesOfEndedInstancesDoNotPileUp) {
    auto count_locks = [&] {
        int count = 0;
        DIR *dir = opendir((data_dir() + "/instances").c_str());
        while (dir && readdir(dir))
            ++count;
        if (dir)
            closedir(dir);
        return count - 2;
    };
    for (int i = 0; i < 4; ++i)
        open_service()->close_at_exit(std::chrono::seconds(10));
    EXPECT_EQ(count_locks(), 0);

    std::string failure;
    auto live = OtherInstance::start(database_path(), FAKE_ENGINE_PATH, &failure);
    ASSERT_TRUE(live) << failure;
    for (const char *dead : {"0123abcd", "89abcdef"})
        ASSERT_TRUE(write_file(data_dir() + "/instances/" + dead + ".lock", "").ok());  // holders gone
    {
        auto db = inspect();
        put_job(db, "job-of-dead", "running", "89abcdef");
    }
    auto survivor = open_service();
    EXPECT_EQ(survivor->get("job-of-dead").value()->status, "interrupted");
    EXPECT_EQ(count_locks(), 2);  // the two live ones
    EXPECT_TRUE(is_regular_file(data_dir() + "/instances/" + live->instance_id() + ".lock"));
    EXPECT_TRUE(is_regular_file(data_dir() + "/instances/" + survivor->instance_id() + ".lock"));
}

// Whoever follows the events sees every job end, those a survivor ends for an instance that died
// too (at its start and while it runs).
TEST_F(JobRoad, JobsEndedForADeadInstanceRecordTheirEvents) {
    auto first = open_service();
    {
        auto db = inspect();
        put_job(db, "job-at-start", "running", "0123abcd");
    }
    first.reset();
    auto survivor = open_service();  // alone: recovers at its start
    {
        auto db = inspect();
        put_job(db, "job-at-run-time", "cancelling", "89abcdef");
    }
    survivor->reconcile_now();
    auto db = inspect();
    for (const char *id : {"job-at-start", "job-at-run-time"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(survivor->get(id).value()->status, "interrupted");
        EXPECT_EQ(query_text(db, std::string("SELECT json_extract(payload_json,'$.status') || ' ' || "
                                             "json_extract(payload_json,'$.message') FROM job_events WHERE job_id='") +
                                     id + "' ORDER BY event_sequence DESC LIMIT 1"),
                  "interrupted interrupted by host restart");
    }
}

// A cancel recorded while the run ends (answered true, its flag not yet seen by the worker: the
// moment between the engine's exit and the ready write) ends the job cancelled, whatever the run
// made of it, and registers nothing.
TEST_F(JobRoad, ACancelRecordedWhileTheRunEndsEndsItCancelled) {
    auto service = open_service();
    struct Case {
        const char *name;
        const char *exit;
        const char *result;
    };
    const Case cases[] = {{"engine succeeded", "0", R"({"engine":"fake","success":true})"},
                          {"engine failed", "3", R"({"engine":"fake","success":true})"},
                          {"engine said it did not succeed", "0", R"({"engine":"fake","success":false})"}};
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string release = m_dir.path() + "/release-" + std::to_string(++round);
        ScopedEnv env{{"FAKE_ENGINE_WAIT_FILE", release}, {"FAKE_ENGINE_EXIT", c.exit}, {"FAKE_ENGINE_RESULT", c.result}};
        auto job = service->insert(request()).value();
        wait_for(*service, job.job_id, [](const JobSnapshot &j) { return j.status == "running"; });
        {
            auto db = inspect();  // as JobService::cancel records it
            ASSERT_TRUE(db.exec("UPDATE jobs SET status='cancelling',message='cancellation requested' WHERE job_id='" +
                                job.job_id + "'")
                            .ok());
        }
        ASSERT_TRUE(write_file(release, "").ok());
        auto ended = wait_until_ended(*service, job.job_id);
        EXPECT_EQ(ended.status, "cancelled");
        EXPECT_EQ(ended.message, "cancelled");
        EXPECT_EQ(ended.progress, 0);
        auto db = inspect();
        EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM artifacts WHERE job_id='" + job.job_id + "'"), "0");
        EXPECT_EQ(query_text(db, "SELECT json_extract(payload_json,'$.status') FROM job_events WHERE job_id='" +
                                     job.job_id + "' ORDER BY event_sequence DESC LIMIT 1"),
                  "cancelled");
    }
}

// A cancel recorded before the running mark (answered true while the engine was being started)
// is kept by the mark: the job never reads running again and ends cancelled, whatever the run
// made of it.
TEST_F(JobRoad, ACancelRecordedBeforeTheRunningMarkIsKept) {
    auto service = open_service();
    auto db = inspect();
    // The cancel's record lands with the row, as when it commits before the worker's mark.
    ASSERT_TRUE(db.exec("CREATE TRIGGER cancel_at_once AFTER INSERT ON jobs BEGIN UPDATE jobs SET "
                        "status='cancelling',message='cancellation requested' WHERE job_id=NEW.job_id; END")
                    .ok());
    auto job = service->insert(request()).value();
    auto ended = wait_until_ended(*service, job.job_id);
    EXPECT_EQ(ended.status, "cancelled");
    EXPECT_EQ(ended.attempts, 1);
    EXPECT_EQ(query_text(db, "SELECT group_concat(s) FROM (SELECT json_extract(payload_json,'$.status') AS s FROM "
                             "job_events WHERE job_id='" + job.job_id + "' ORDER BY event_sequence)"),
              "cancelling,cancelling,cancelled");
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM artifacts"), "0");
}

// However a cancel falls against the run's end, its answer agrees with how the job ends.
TEST_F(JobRoad, TheCancelsAnswerAgreesWithHowTheJobEnds) {
    auto service = open_service();
    m_env.set("FAKE_ENGINE_OUTPUT", "tiles");
    for (int i = 0; i < 24; ++i) {
        ScopedEnv env{{"FAKE_ENGINE_SLEEP_MS", std::to_string(20 + (i % 6) * 10)}};
        auto job = service->insert(request("3dtiles")).value();
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + (i % 8) * 10));
        bool accepted = service->cancel(job.job_id).value();
        auto ended = wait_until_ended(*service, job.job_id);
        EXPECT_EQ(ended.status == "cancelled", accepted) << i << ": " << ended.status;
        EXPECT_TRUE(ended.status == "cancelled" || ended.status == "ready") << ended.status << " " << ended.message;
    }
}

TEST_F(JobRoad, AnOldInstanceLockThatCannotBeOpenedDoesNotStopRecovery) {
    ASSERT_TRUE(create_directories(data_dir() + "/instance.lock").ok());  // a directory: cannot be opened
    {
        auto service = open_service();
        auto db = inspect();
        put_job(db, "job-crashed", "running");
    }
    auto service = open_service();
    EXPECT_EQ(service->get("job-crashed").value()->status, "interrupted");
}

// Two instances (two processes, as two windows of the application are) retry the same jobs at once.
TEST_F(JobRoad, OfTwoRetriesOfOneJobOnlyOneStartsARun) {
    std::string release = m_dir.path() + "/release";
    m_env.set("FAKE_ENGINE_WAIT_FILE", release);
    auto first = open_service();
    std::string failure;
    auto second = OtherInstance::start(database_path(), FAKE_ENGINE_PATH, &failure);
    ASSERT_TRUE(second) << failure;
    constexpr int kJobs = 12;
    {
        auto db = inspect();
        for (int i = 0; i < kJobs; ++i)
            put_job(db, "job-" + std::to_string(i), "failed");
    }
    // Each retry goes to the other instance and, while it works on it, to this one.
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(second->send("retry job-" + std::to_string(i)));
        (void)first->retry("job-" + std::to_string(i));
        EXPECT_NE(second->next_answer(), "") << i;
    }
    ASSERT_TRUE(write_file(release, "").ok());
    for (int i = 0; i < kJobs; ++i) {
        std::string id = "job-" + std::to_string(i);
        auto ended = wait_for(*first, id, [](const JobSnapshot &j) { return j.status == "ready"; });
        EXPECT_EQ(ended.attempts, 1) << id;
    }
    ASSERT_TRUE(first->wait_for_workers(std::chrono::seconds(30)));
    ASSERT_EQ(second->ask("wait"), "done");
    auto db = inspect();
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM job_events WHERE json_extract(payload_json,'$.message')="
                             "'queued for retry' AND json_extract(payload_json,'$.status')='queued'"),
              std::to_string(kJobs));
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM jobs WHERE attempts!=1"), "0");
}

// Each change of a job and its event are one write: a reader never finds a row that its newest
// event does not describe, through queueing, progress, cancels, retries and ready ends.
TEST_F(JobRoad, AJobsRowAndItsNewestEventAlwaysAgree) {
    auto service = open_service();
    m_env.set("FAKE_ENGINE_PROGRESS", R"({"percent":10,"message":"reading"}|{"percent":60.5,"message":"writing"})");
    const std::string disagreeing =
        "SELECT COALESCE(group_concat(j.job_id || ' ' || j.status || ' ' || j.progress || ' ' || j.message, '; '), '') "
        "FROM jobs j LEFT JOIN job_events e ON e.event_sequence=(SELECT MAX(event_sequence) FROM job_events "
        "WHERE job_id=j.job_id) WHERE e.event_sequence IS NULL OR json_extract(e.payload_json,'$.status')!=j.status "
        "OR json_extract(e.payload_json,'$.progress')!=j.progress OR json_extract(e.payload_json,'$.message')!=j.message";
    std::atomic<bool> stop{false};
    std::atomic<int> looks{0};
    std::string seen;
    std::thread reader([&] {
        auto db = inspect();
        while (!stop.load() && seen.empty()) {
            seen = query_text(db, disagreeing);
            looks.fetch_add(1);
        }
    });
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) {
        auto job = service->insert(request());
        ASSERT_TRUE(job.ok()) << job.error();
        ids.push_back(job->job_id);
        if (i % 4 == 1)
            (void)service->cancel(job->job_id);
    }
    for (const auto &id : ids) {
        if (wait_until_ended(*service, id).status == "cancelled") {
            EXPECT_TRUE(service->retry(id).ok());
        }
    }
    EXPECT_TRUE(service->wait_for_workers(std::chrono::seconds(60)));
    stop.store(true);
    reader.join();
    EXPECT_EQ(seen, "");
    EXPECT_GT(looks.load(), 0);
    auto db = inspect();
    EXPECT_EQ(query_text(db, disagreeing), "");
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM jobs WHERE status NOT IN ('ready','failed','cancelled')"), "0");
}

TEST_F(JobRoad, ListingFollowsTheQueueNotTheClock) {
    auto service = open_service("/nonexistent/vaxo-cli");
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(service->insert(request()).value().job_id);
    auto db = inspect();
    // The newest job was queued with the clock a year behind.
    ASSERT_TRUE(db.exec("UPDATE jobs SET created_at=created_at-31536000 WHERE job_id='" + ids[2] + "'").ok());
    auto listed = service->list(2).value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].job_id, ids[2]);
    EXPECT_EQ(listed[1].job_id, ids[1]);
}

// Clocks the retention sweep reads: a monotonic clock the test moves, and the wall clock, which
// moves with it, set off by an offset. Declared before the services that read them.
struct FakeClocks {
    std::atomic<int64_t> wall_offset{0};
    std::atomic<int64_t> monotonic_ms{0};
    RetentionTiming timing(std::chrono::milliseconds confirm_after) {
        RetentionTiming t;
        t.confirm_after = confirm_after;
        t.wall_seconds = [this] { return now() + wall_offset.load() + monotonic_ms.load() / 1000; };
        t.monotonic = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(monotonic_ms.load()));
        };
        return t;
    }
};

TEST_F(JobRoad, RetentionRunsSoonAfterAnAbsenceAndNeverOnOneStartsClockJump) {
    constexpr int64_t kDay = 86400;
    constexpr auto kWait = std::chrono::minutes(3);
    static_assert(kWait <= std::chrono::minutes(5));
    EXPECT_LE(RetentionTiming{}.confirm_after, std::chrono::minutes(5));  // the application's own wait
    struct Case {
        const char *name;
        int64_t age_days;         // when the result was made, the event written, the attempt left
        int64_t ahead_days;       // a first start with the clock this far ahead (0: none)
        bool set_back_while_running;
        bool expired;
    };
    const Case cases[] = {
        {"closed for eight days", 8, 0, false, true},
        {"one start eight days ahead, the next on a sane clock", 1, 8, false, false},
        {"eight days ahead, set back while running", 1, 8, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        (void)remove_path(data_dir());
        std::string jobs_dir, staged, abandoned;
        { jobs_dir = open_service()->jobs_dir(); }
        {
            auto db = inspect();
            const int64_t made = now() - c.age_days * kDay;
            put_job(db, "job-kept", "ready");
            staged = jobs_dir + "/job-kept/attempt-1/artifact.glb";
            ASSERT_TRUE(create_directories(parent_dir(staged)).ok());
            ASSERT_TRUE(write_file(staged, "glb").ok());
            ASSERT_TRUE(register_artifact(db, "job-kept", "glb", staged, 3, true).ok());
            ASSERT_TRUE(db.exec("DELETE FROM job_events; UPDATE artifacts SET created_at=" + std::to_string(made) +
                                ", retention_until=" + std::to_string(made + kArtifactRetentionSeconds) +
                                "; INSERT INTO job_events(topic,job_id,payload_json,created_at) VALUES "
                                "('converter.job.event','job-kept','{}'," + std::to_string(made) + ")")
                            .ok());
            abandoned = jobs_dir + "/job-gone/attempt-1";
            ASSERT_TRUE(create_directories(abandoned).ok());
            timespec times[2] = {{made, 0}, {made, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, abandoned.c_str(), times, 0), 0);
        }
        auto kept = [&] {
            auto db = inspect();
            return query_text(db, "SELECT status FROM jobs WHERE job_id='job-kept'") == "ready" &&
                   query_text(db, "SELECT COUNT(*) FROM artifacts") == "1" && is_regular_file(staged) &&
                   query_text(db, "SELECT COUNT(*) FROM job_events WHERE payload_json='{}'") == "1" &&
                   is_directory(abandoned);
        };

        FakeClocks clocks;
        if (c.ahead_days > 0) {
            clocks.wall_offset = c.ahead_days * kDay;
            auto service = open_service(FAKE_ENGINE_PATH, clocks.timing(kWait));
            EXPECT_FALSE(service->sweep_retention_now());  // marked; no time has passed
            if (c.set_back_while_running) {
                clocks.wall_offset = 0;  // the clock went back: the mark goes, a new one is made
                EXPECT_FALSE(service->sweep_retention_now());
                clocks.monotonic_ms += std::chrono::milliseconds(kWait).count();
                EXPECT_TRUE(service->sweep_retention_now());
            }
            EXPECT_TRUE(kept());
        }
        if (!c.set_back_while_running) {
            clocks.wall_offset = 0;
            auto service = open_service(FAKE_ENGINE_PATH, clocks.timing(kWait));
            EXPECT_FALSE(service->sweep_retention_now());
            EXPECT_TRUE(kept());  // nothing goes before the clock has been confirmed
            clocks.monotonic_ms += std::chrono::milliseconds(kWait).count();
            EXPECT_TRUE(service->sweep_retention_now());
            EXPECT_EQ(kept(), !c.expired);
            if (c.expired) {
                auto job = service->get("job-kept").value();
                EXPECT_EQ(job->status, "failed");
                EXPECT_EQ(job->message, "私有产物已过期（保留期结束），请重新转换");
                EXPECT_FALSE(is_regular_file(staged));
                EXPECT_FALSE(is_directory(abandoned));
                auto db = inspect();
                EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM job_events WHERE payload_json='{}'"), "0");
            }
        }
    }
}

TEST_F(JobRoad, AClockThatJumpsAgainWhileWaitingStartsTheWaitAnew) {
    FakeClocks clocks;
    constexpr auto kWait = std::chrono::minutes(3);
    auto service = open_service(FAKE_ENGINE_PATH, clocks.timing(kWait));
    EXPECT_FALSE(service->sweep_retention_now());
    clocks.monotonic_ms += std::chrono::milliseconds(kWait).count() - 1000;
    clocks.wall_offset = 8 * 86400;  // jumps ahead just before the wait is over
    EXPECT_FALSE(service->sweep_retention_now());
    clocks.monotonic_ms += 2000;
    EXPECT_FALSE(service->sweep_retention_now());  // the new reading waits its own turn
    clocks.monotonic_ms += std::chrono::milliseconds(kWait).count();
    EXPECT_TRUE(service->sweep_retention_now());
}

TEST_F(JobRoad, ADamagedStoreIsKeptAsideAndAFreshOneOpens) {
    struct Case {
        const char *name;
        std::string bytes;
    };
    std::string header_then_garbage = "SQLite format 3";
    header_then_garbage.push_back('\0');
    header_then_garbage += std::string(4096 * 3, '\x5a');
    const Case cases[] = {{"not a database at all", std::string(8192, '\x07')},
                          {"a database header over garbage", header_then_garbage}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        (void)remove_path(data_dir());
        ASSERT_TRUE(create_directories(data_dir()).ok());
        ASSERT_TRUE(write_file(database_path(), c.bytes).ok());
        auto service = open_service();
        ASSERT_TRUE(service);
        auto notices = service->take_startup_notices();
        ASSERT_EQ(notices.size(), 1u);
        const std::string *notice = &notices.front().text;
        EXPECT_TRUE(service->take_startup_notices().empty());  // told once
        size_t kept_at = notice->find(database_path() + ".damaged-");
        ASSERT_NE(kept_at, std::string::npos) << *notice;
        std::string kept = notice->substr(kept_at, notice->find(' ', kept_at) - kept_at);
        EXPECT_EQ(read_file(kept).value_or(""), c.bytes);
        EXPECT_TRUE(service->list(10).value().empty());
        EXPECT_TRUE(service->insert(request()).ok());
    }
}

// Damage that a statement meets while the store is in use is remembered: the next start keeps the
// store aside with its one notice, even when the damaged page reads well again by then.
TEST_F(JobRoad, DamageMetWhileInUseIsKeptAsideAtTheNextStart) {
    auto service = open_service();
    ASSERT_EQ(run_to_end(*service, request()).status, "ready");
    auto db = inspect();
    ASSERT_EQ(query_text(db, "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
    const int64_t page = std::stoll(query_text(db, "SELECT rootpage FROM sqlite_schema WHERE name='jobs'"));
    const int64_t page_size = std::stoll(query_text(db, "PRAGMA page_size"));
    std::string healthy(static_cast<size_t>(page_size), '\0');
    {
        int fd = open(database_path().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pread(fd, healthy.data(), healthy.size(), (page - 1) * page_size), page_size);
        const std::string damaged(healthy.size(), '\x5a');
        ASSERT_EQ(pwrite(fd, damaged.data(), damaged.size(), (page - 1) * page_size), page_size);
        // A change elsewhere makes every connection read the file again.
        EXPECT_TRUE(db.exec("CREATE TABLE elsewhere(x)").ok());
        testing::internal::CaptureStderr();
        auto listed = service->list(10);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(listed.is_error());
        EXPECT_NE(said.find("is damaged"), std::string::npos) << said;
        ASSERT_EQ(pwrite(fd, healthy.data(), healthy.size(), (page - 1) * page_size), page_size);
        close(fd);
    }
    service.reset();
    EXPECT_EQ(query_text(db, "PRAGMA quick_check"), "ok");  // nothing to see by now

    service = open_service();
    ASSERT_TRUE(service);
    auto notices = service->take_startup_notices();
    ASSERT_EQ(notices.size(), 1u);
    const std::string *notice = &notices.front().text;
    EXPECT_NE(notice->find("found damaged while in use: database disk image is malformed"), std::string::npos)
        << *notice;
    EXPECT_TRUE(service->list(10).value().empty());
    EXPECT_EQ(run_to_end(*service, request()).status, "ready");
    service.reset();
    service = open_service();
    EXPECT_TRUE(service->take_startup_notices().empty());  // the fresh store carries no mark
}

TEST_F(JobRoad, RequestTextsEveryEventRepeatsAreBounded) {
    auto service = open_service();
    auto r = request();
    r.input = std::string(kMaxRequestTextBytes + 1, 'a');
    auto refused = service->insert(r);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "conversion input is longer than 4096 bytes");
    auto db = inspect();
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM jobs"), "0");
}

TEST_F(JobRoad, DescriptorsReturnToIdleAfterABurst) {
    auto service = open_service();
    service->reconcile_now();
    {
        auto warm = run_to_end(*service, request());
        ASSERT_EQ(warm.status, "ready");
        ASSERT_TRUE(service->wait_for_workers(std::chrono::seconds(30)));
    }
    int idle = open_descriptors();
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i)
        ids.push_back(service->insert(request()).value().job_id);
    for (const auto &id : ids)
        EXPECT_EQ(wait_until_ended(*service, id).status, "ready");
    ASSERT_TRUE(service->wait_for_workers(std::chrono::seconds(30)));
    EXPECT_EQ(open_descriptors(), idle) << descriptor_list();
}

TEST(DatabaseErrors, NameTheirCause) {
    TempDir dir;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(open_descriptors() + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> filler;  // every descriptor the limit allows is taken
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    auto opened = Database::open(dir.path() + "/jobs.sqlite3");
    for (int fd : filler)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().find("Too many open files"), std::string::npos) << opened.error();
}

// A run that ends before the worker's first look at it writes its running mark (with the engine's
// identity and its start) and its last progress with its end: one commit beside its acceptance,
// and its events still read queued, running, then the rest. A busy machine may take the engine
// past the first look; then the mark has a commit of its own, so each case runs until one fits.
TEST_F(JobRoad, ARunThatEndsBeforeItsFirstLookIsWrittenWithItsEnd) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> statuses;  // of the job's events, in order
    };
    const Case cases[] = {
        {"ready", {}, {"queued", "running", "ready"}},
        {"failed", {{"FAKE_ENGINE_EXIT", "3"}}, {"queued", "running", "failed"}},
        {"ready with progress",
         {{"FAKE_ENGINE_PROGRESS", R"({"percent":40,"message":"half"})"}},
         {"queued", "running", "running", "ready"}},
    };
    auto service = open_service();
    auto db = inspect();
    int64_t seen = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        for (const auto &[name, value] : c.env)
            env.set(name.c_str(), value);
        bool in_one_commit = false;
        // A sanitizer's engine alone takes most of the look's interval to start: a loaded machine
        // needs many runs before one fits.
        for (int run = 0; run < 20 && !in_one_commit; ++run) {
            const size_t synced = service->store()->synced_commits();
            const size_t lazy = service->store()->lazy_commits();
            auto job = run_to_end(*service, request());
            EXPECT_EQ(service->store()->synced_commits() - synced, 2u);  // its acceptance and its end
            in_one_commit = service->store()->lazy_commits() == lazy;
            std::vector<std::string> statuses;
            std::vector<double> progress;
            auto events = service->events_since(seen, {}, 100, int64_t(1) << 30);
            ASSERT_TRUE(events.ok()) << events.error();
            for (const auto &event : events.value()) {
                seen = event.sequence;
                auto payload = try_parse_json(event.payload_text);
                ASSERT_TRUE(payload && payload->value("job_id", std::string()) == job.job_id) << event.payload_text;
                statuses.push_back(payload->value("status", std::string()));
                progress.push_back(payload->value("progress", -1.0));
            }
            EXPECT_EQ(statuses, c.statuses);
            if (c.statuses.size() == 4 && progress.size() == 4)
                EXPECT_EQ(progress[2], 40.0);  // the engine's last progress, before the end
            EXPECT_EQ(job.attempts, 1);
            ASSERT_TRUE(job.started_at && job.finished_at);
            EXPECT_LE(*job.started_at, *job.finished_at);
            EXPECT_EQ(query_text(db, "SELECT engine_pid IS NOT NULL AND engine_started IS NOT NULL FROM jobs WHERE "
                                     "job_id='" + job.job_id + "'"),
                      "1");
        }
        // Under the address sanitizer the stand-in engine alone can take longer than the look's
        // interval to start and end on a loaded machine: there a run may never fit, and what is
        // checked is every run's events and marks above; the plain build holds the one commit.
        if (!kSanitized)
            EXPECT_TRUE(in_one_commit) << "no run of twenty was written in one commit with its end";
    }
}

// Only what someone is told and must find after a power cut waits for the disk: the accepted job
// and its end. The running mark, progress and the cancelling mark are written lazily, however
// many of them a run makes (the running mark with the progress of the run's first look after it
// started, in one commit).
TEST_F(JobRoad, ARunSyncsOnlyItsAcceptanceAndItsEnd) {
    struct Case {
        const char *name;
        bool cancel;
        const char *status;
    };
    const Case cases[] = {{"ready", false, "ready"}, {"cancelled", true, "cancelled"}};
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto service = open_service();
        std::string release = m_dir.path() + "/release-synced-" + std::to_string(++round);
        ScopedEnv env{{"FAKE_ENGINE_WAIT_FILE", release},
                      {"FAKE_ENGINE_PROGRESS", R"({"percent":10,"message":"a"}|{"percent":20,"message":"b"})"}};
        auto job = service->insert(request()).value();
        EXPECT_EQ(service->store()->synced_commits(), 1u);
        wait_for(*service, job.job_id, [](const JobSnapshot &j) { return j.status == "running" && j.progress > 0; });
        if (c.cancel) {
            EXPECT_TRUE(service->cancel(job.job_id).value());
        }
        EXPECT_EQ(service->store()->synced_commits(), 1u);
        ASSERT_TRUE(write_file(release, "").ok());
        auto ended = wait_until_ended(*service, job.job_id);
        EXPECT_EQ(ended.status, c.status);
        EXPECT_EQ(service->store()->synced_commits(), 2u);
        EXPECT_GE(service->store()->lazy_commits(), c.cancel ? 2u : 1u);  // running with progress (, cancelling)
    }
}
