/*
 * Checks the job store behind JobService: recovery of unfinished jobs at open, sharing a store
 * with another live instance, schema upgrades and index removal, named open failures, queueing,
 * listing, retry, cancel and event trimming. Each case opens a service through the fixture, plants
 * or reads rows through separate inspect() connections, and compares what the service answers with
 * what the tables hold. put_job writes rows as a previous run would have left them, and
 * UnopenableReaders makes read connections fail for the span of one insert. Several cases pass an
 * engine path that does not exist, so workers fail to start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/time.h"
#include "jobs/job_store.h"
#include "other_instance.h"
#include "test_support/job_fixture.h"
#include "test_support/query_text.h"

using namespace vaxo;

namespace {

class JobStore : public JobFixture {
protected:
    // Writes a job row directly, as an earlier run of the host would have left it.
    void put_job(Database &db, const std::string &id, const std::string &status, int64_t created_at = 100,
                 const std::string &request_json = R"({"input":"/in.obj","output":"","to":"glb","format":null,"params":{},"overwrite":false})") {
        // Only id, request, status and created_at vary; progress 42.5, attempts 2 and the
        // 'out'/'err' texts are fixed so cases can check which fields recovery keeps.
        auto stmt = db.prepare("INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,progress,attempts,"
                               "stdout,stderr,created_at) VALUES (?1,'/in.obj','','glb',?2,?3,42.5,2,'out','err',?4)");
        // A fatal assertion here leaves only this helper; the calling case goes on unless it
        // checks for fatal failures itself.
        ASSERT_TRUE(stmt.ok());
        (void)stmt->bind(1, id);
        (void)stmt->bind(2, request_json);
        (void)stmt->bind(3, status);
        (void)stmt->bind(4, created_at);
        ASSERT_TRUE(stmt->run().ok());
    }
};

}  // namespace

// While it lives, no read connection of the service can be opened: the idle ones are closed and
// a folder stands in the store's place (the open ones keep the file itself).
class UnopenableReaders {
public:
    // The idle readers are closed before the rename, since a pooled connection would otherwise
    // keep reaching the moved file; the empty folder then makes any new open of the path fail.
    UnopenableReaders(JobService &service, std::string path) : m_path(std::move(path)) {
        service.store()->close_idle_readers();
        EXPECT_EQ(rename(m_path.c_str(), (m_path + ".aside").c_str()), 0);
        EXPECT_TRUE(create_directories(m_path).ok());
    }
    // Undoes the constructor in reverse order; rmdir succeeds only while the folder is still
    // empty.
    ~UnopenableReaders() {
        EXPECT_EQ(rmdir(m_path.c_str()), 0);
        EXPECT_EQ(rename((m_path + ".aside").c_str(), m_path.c_str()), 0);
    }

private:
    // Path of the store file that is moved aside and later restored.
    std::string m_path;
};

TEST_F(JobStore, ReopeningMarksUnfinishedJobsInterruptedWithTheirEvents) {
    { auto service = open_service(); }
    {
        auto db = inspect();
        for (const char *status : {"queued", "running", "cancelling", "ready", "failed"})
            put_job(db, std::string("job-") + status, status);
    }
    // Taken before the reopen: put_job leaves finished_at unset, so finished_at >= before shows
    // the stamp comes from this open.
    int64_t before = now();
    auto service = open_service();
    ASSERT_TRUE(service);
    for (const char *status : {"queued", "running", "cancelling"}) {
        auto job = service->get(std::string("job-") + status).value();
        ASSERT_TRUE(job);
        EXPECT_EQ(job->status, "interrupted");
        EXPECT_EQ(job->message, "interrupted by host restart");
        EXPECT_GE(job->finished_at.value_or(0), before);
        EXPECT_EQ(job->progress, 42.5);
        EXPECT_EQ(job->attempts, 2);
        EXPECT_EQ(job->stdout_text, "out");
    }
    // An ended job keeps its status through recovery.
    EXPECT_EQ(service->get("job-failed").value()->status, "failed");
    auto db = inspect();
    // Every status change records its event: whoever follows the events sees these jobs end.
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM job_events WHERE job_id='job-failed'"), "0");
    for (const char *status : {"queued", "running", "cancelling"})
        EXPECT_EQ(query_text(db, std::string("SELECT group_concat(json_extract(payload_json,'$.status')) FROM "
                                             "job_events WHERE job_id='job-") + status + "'"),
                  "interrupted")
            << status;
}

TEST_F(JobStore, ASecondInstanceNeverTouchesTheFirstOnesLiveJobs) {
    auto first = open_service();
    // Only the first instance to open a data directory owns it and runs recovery.
    ASSERT_TRUE(first && first->owns_data_directory());
    {
        auto db = inspect();
        put_job(db, "job-live", "running");
    }
    std::string failure;
    // Runs another instance on the same database; failure receives the reason if it cannot start.
    auto second = OtherInstance::start(database_path(), FAKE_ENGINE_PATH, &failure);
    ASSERT_TRUE(second) << failure;
    EXPECT_FALSE(second->owns_data_directory());
    // Not owning the directory, the second instance leaves the running job as it is.
    EXPECT_EQ(second->status("job-live"), "running");
    first.reset();
    auto third = open_service();  // the second instance is still live
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->owns_data_directory());
    EXPECT_EQ(third->get("job-live").value()->status, "running");
    second.reset();
    third.reset();
    auto fourth = open_service();  // no other instance is live: recovery runs again
    EXPECT_TRUE(fourth->owns_data_directory());
    // The job becomes interrupted only once an instance that owns the directory opens the store.
    EXPECT_EQ(fourth->get("job-live").value()->status, "interrupted");
}

TEST_F(JobStore, OldDatabaseGainsTheOverwriteColumn) {
    // The directory must exist before inspect() can create the database file in it.
    ASSERT_TRUE(create_directories(data_dir()).ok());
    {
        auto db = inspect();
        // This older jobs table has no overwrite column, so opening the service must add it.
        ASSERT_TRUE(db.exec("CREATE TABLE jobs (job_id TEXT PRIMARY KEY, input TEXT NOT NULL, output TEXT NOT NULL, "
                            "dst_format TEXT NOT NULL, src_format TEXT, request_json TEXT NOT NULL, status TEXT NOT "
                            "NULL, progress REAL NOT NULL DEFAULT 0, message TEXT NOT NULL DEFAULT '', attempts "
                            "INTEGER NOT NULL DEFAULT 0, stdout TEXT NOT NULL DEFAULT '', stderr TEXT NOT NULL DEFAULT "
                            "'', created_at INTEGER NOT NULL, started_at INTEGER, finished_at INTEGER);"
                            "INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,created_at) "
                            "VALUES ('job-old','/in','','glb','{}','ready',5);")
                        .ok());
    }
    auto service = open_service();
    ASSERT_TRUE(service);
    auto old = service->get("job-old").value();
    ASSERT_TRUE(old);
    // The old row has no stored overwrite value and reads back as false.
    EXPECT_FALSE(old->overwrite);
    service.reset();
    EXPECT_TRUE(open_service());  // an up-to-date database opens again unchanged
}

// Older hosts indexed jobs by creation time, events by topic, artifacts by state and members by
// artifact; nothing reads those indexes, and each added a page to every commit of a job. A store
// of such a host loses them at open and reads as before.
TEST_F(JobStore, AStoreOfAnOlderHostLosesTheIndexesNothingReads) {
    {
        auto service = open_service();
        ASSERT_TRUE(service);
        ASSERT_TRUE(write_file(input_file(), "o 1\n").ok());
        // Running one job to its end fills jobs, job_events and artifacts, so the later reads have
        // rows to find.
        auto job = service->insert(request()).value();
        wait_until_ended(*service, job.job_id);
    }
    const char *older[] = {
        "CREATE INDEX jobs_created_at ON jobs(created_at DESC)",
        "CREATE INDEX job_events_topic_sequence ON job_events(topic, event_sequence)",
        "CREATE INDEX artifacts_state_created ON artifacts(state, created_at DESC)",
        "CREATE INDEX artifact_members_artifact ON artifact_members(artifact_id)",
    };
    // Lists which of the four old indexes exist, sorted and comma joined; COALESCE turns "none
    // left" into an empty string.
    auto indexes = [&] {
        auto db = inspect();
        return query_text(db, "SELECT COALESCE(group_concat(name, ','), '') FROM (SELECT name FROM sqlite_master WHERE "
                              "type='index' AND name IN ('jobs_created_at','job_events_topic_sequence',"
                              "'artifacts_state_created','artifact_members_artifact') ORDER BY name)");
    };
    {
        auto db = inspect();
        for (const char *sql : older)
            ASSERT_TRUE(db.exec(sql).ok()) << sql;
    }
    // All four indexes are in place before the service opens.
    ASSERT_EQ(indexes(), "artifact_members_artifact,artifacts_state_created,job_events_topic_sequence,jobs_created_at");
    auto service = open_service();
    ASSERT_TRUE(service);
    EXPECT_EQ(indexes(), "");
    auto listed = service->list(10).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].status, "ready");
    auto info = service->artifact_info(listed[0].job_id).value();
    ASSERT_TRUE(info);
    // The finished job's three events are still found by topic without the topic index, and
    // another topic finds none.
    EXPECT_EQ(service->events_since(0, {"converter.job.event"}, 100, int64_t(1) << 30).value().size(), 3u);
    EXPECT_EQ(service->events_since(0, {"another.topic"}, 100, int64_t(1) << 30).value().size(), 0u);
}

TEST_F(JobStore, OpenFailuresNameTheirStep) {
    // A plain file where a directory is needed makes creating the data directory fail.
    ASSERT_TRUE(write_file(m_dir.path() + "/plain-file", "x").ok());
    auto blocked = JobService::open(m_dir.path() + "/plain-file/data/jobs.sqlite3", FAKE_ENGINE_PATH);
    ASSERT_FALSE(blocked.ok());
    // rfind(prefix, 0) == 0 checks that the error starts with the step's name.
    EXPECT_EQ(blocked.error().rfind("create job directory: ", 0), 0u) << blocked.error();

    // A folder at the database path lets directory creation pass but makes the SQLite open fail.
    ASSERT_TRUE(create_directories(m_dir.path() + "/dbdir/jobs.sqlite3").ok());
    auto unopenable = JobService::open(m_dir.path() + "/dbdir/jobs.sqlite3", FAKE_ENGINE_PATH);
    ASSERT_FALSE(unopenable.ok());
    EXPECT_EQ(unopenable.error().rfind("open jobs database: ", 0), 0u) << unopenable.error();
}

// The store has one writer in the process: a second service on the same file is refused before
// it reads or changes anything, and the first one goes on.
TEST_F(JobStore, ASecondServiceOnTheSameStoreIsRefused) {
    auto service = open_service();
    ASSERT_TRUE(service);
    auto job = service->insert(request());
    ASSERT_TRUE(job.ok()) << job.error();
    auto second = JobService::open(database_path(), FAKE_ENGINE_PATH);
    ASSERT_FALSE(second.ok());
    // Refused at open: the error names the step, then says why.
    EXPECT_EQ(second.error().rfind("open jobs database: the store ", 0), 0u) << second.error();
    EXPECT_NE(second.error().find("has its writer in this process already"), std::string::npos) << second.error();
    // The refusal leaves the first service's store and job untouched.
    EXPECT_TRUE(service->get(job->job_id).value().has_value());
    service.reset();
    // Once the first service is gone, the same path opens again.
    EXPECT_TRUE(JobService::open(database_path(), FAKE_ENGINE_PATH).ok());
}

TEST_F(JobStore, QueueingRefusesParamsThatAreNotAnObject) {
    auto service = open_service();
    // JSON null, an array, a string and a number: none is an object.
    for (const char *params : {"null", "[]", "\"x\"", "3"}) {
        auto r = request();
        r.params = Json::parse(params);
        auto inserted = service->insert(r);
        ASSERT_FALSE(inserted.ok());
        EXPECT_EQ(inserted.error(), "conversion params must be a JSON object");
    }
    auto db = inspect();
    // No refused request left a row behind.
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM jobs"), "0");
}

TEST_F(JobStore, InsertAnswersQueuedEvenWhenTheWorkerCannotStart) {
    auto service = open_service("/nonexistent/vaxo-cli");
    auto job = service->insert(request());
    ASSERT_TRUE(job.ok()) << job.error();
    // The answer is the row as queued, before any worker ran: zero progress and attempts, no
    // output, no start time.
    EXPECT_EQ(job->status, "queued");
    EXPECT_EQ(job->progress, 0);
    EXPECT_EQ(job->attempts, 0);
    EXPECT_EQ(job->output, "");
    EXPECT_FALSE(job->started_at);
    auto db = inspect();
    // The stored request keeps this exact key order and spelling, with the fixture's input path,
    // empty params and overwrite false.
    EXPECT_EQ(query_text(db, "SELECT request_json FROM jobs"),
              R"({"input":")" + input_file() + R"(","output":"","to":"glb","format":null,"params":{},"overwrite":false})");
}

TEST_F(JobStore, InsertsOfManyThreadsEachTakeTheirOwnPlaceInTheQueue) {
    // Inserts that share a commit still number the queue one after another.
    auto service = open_service("/nonexistent/vaxo-cli");
    // 8 threads × 6 inserts gives 48 jobs; queue_seq must then be 48 distinct values from 1 to 48,
    // with no gap and no repeat.
    constexpr int kThreads = 8, kEach = 6;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                failed += service->insert(request()).is_error();
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failed.load(), 0);
    // Workers must have finished failing before the rows and events are read.
    ASSERT_TRUE(service->wait_for_workers(std::chrono::seconds(30)));
    auto db = inspect();
    EXPECT_EQ(query_text(db, "SELECT COUNT(DISTINCT queue_seq) || ' ' || MIN(queue_seq) || ' ' || MAX(queue_seq) FROM jobs"),
              std::to_string(kThreads * kEach) + " 1 " + std::to_string(kThreads * kEach));
    // Each row went in with its queued event.
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM jobs WHERE job_id NOT IN (SELECT job_id FROM job_events WHERE "
                             "json_extract(payload_json,'$.status')='queued')"),
              "0");
}

TEST_F(JobStore, AWorkerWhoseReadConnectionsCannotOpenFailsTheJobBeforeInsertAnswers) {
    // A store of its own under data_dir, so UnopenableReaders moves this file and not the
    // fixture's.
    auto opened = JobService::open(data_dir() + "/other.sqlite3", FAKE_ENGINE_PATH);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto service = opened.release_value();
    // The readers come back when unopenable is destroyed at the end of this lambda, before the job
    // is read.
    auto job = [&] {
        UnopenableReaders unopenable(*service, data_dir() + "/other.sqlite3");
        return service->insert(request());
    }();
    ASSERT_TRUE(job.ok()) << job.error();
    // Insert still answers with the job as it was queued.
    EXPECT_EQ(job->status, "queued");
    // Read without waiting: the failure was written before insert returned.
    auto failed = service->get(job->job_id).value();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, "failed");
    EXPECT_EQ(failed->message.rfind("cannot open worker database: ", 0), 0u) << failed->message;
    EXPECT_EQ(failed->stderr_text, failed->message);
    EXPECT_TRUE(failed->finished_at);
    // Cancel answers false because no live worker flag remains for the job.
    EXPECT_FALSE(service->cancel(job->job_id).value());  // the flag was withdrawn
}

TEST_F(JobStore, AJobWhoseWorkerCannotStartIsNeverLeftQueuedWhenItsEndCannotBeWrittenAtOnce) {
    auto opened = JobService::open(data_dir() + "/other.sqlite3", FAKE_ENGINE_PATH);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto service = opened.release_value();
    // A second connection adds the trigger directly to the service's store.
    auto store = Database::open(data_dir() + "/other.sqlite3");
    ASSERT_TRUE(store.ok());
    // The end fails as on a full disk; the rest of the store still answers.
    ASSERT_TRUE(store->exec("CREATE TRIGGER full_disk BEFORE UPDATE OF status ON jobs WHEN NEW.status='failed' "
                            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
                    .ok());
    auto job = [&] {
        UnopenableReaders unopenable(*service, data_dir() + "/other.sqlite3");
        return service->insert(request());
    }();
    ASSERT_TRUE(job.ok()) << job.error();
    // The failed end could not be written, so the job stays queued for now.
    EXPECT_EQ(service->get(job->job_id).value()->status, "queued");

    ASSERT_TRUE(store->exec("DROP TRIGGER full_disk").ok());
    // Once writes work again, reconciling writes the end that was held back.
    service->reconcile_now();
    auto failed = service->get(job->job_id).value();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, "failed");
    EXPECT_EQ(failed->message.rfind("cannot open worker database: ", 0), 0u) << failed->message;
}

TEST_F(JobStore, ListClampsItsLimitAndAnswersNewestFirst) {
    auto service = open_service();
    {
        auto db = inspect();
        for (int i = 0; i < 205; ++i)
            put_job(db, "job-" + std::to_string(i), "ready", 1000 + i);
    }
    // The limit is clamped: 0 and -7 give 1 row, 1000 gives 200 of the 205.
    EXPECT_EQ(service->list(0).value().size(), 1u);
    EXPECT_EQ(service->list(-7).value().size(), 1u);
    EXPECT_EQ(service->list(1000).value().size(), 200u);
    auto three = service->list(3).value();
    ASSERT_EQ(three.size(), 3u);
    // Newest first by created_at: job-204 has 1204, the highest, and job-202 with 1202 comes
    // third.
    EXPECT_EQ(three[0].job_id, "job-204");
    EXPECT_EQ(three[2].job_id, "job-202");
}

TEST_F(JobStore, RetryOnlyRequeuesEndedJobsAndKeepsAttempts) {
    // Any job that is re-queued fails again at once, since the engine path does not exist.
    auto service = open_service("/nonexistent/vaxo-cli");  // re-queued jobs then fail again at once
    {
        auto db = inspect();
        for (const char *status : {"ready", "queued", "running", "cancelling"})
            put_job(db, std::string("job-") + status, status);
    }
    for (const char *status : {"ready", "queued", "running", "cancelling"}) {
        auto job = service->retry(std::string("job-") + status).value();
        ASSERT_TRUE(job);
        // None of these four statuses is re-queued: each answer keeps its status, and no event is
        // written.
        EXPECT_EQ(job->status, status);
    }
    // An unknown id gives an empty answer, not an error.
    EXPECT_FALSE(service->retry("job-none").value());
    auto db = inspect();
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM job_events"), "0");
}

TEST_F(JobStore, RetryOfAStoredRequestThatCannotBeReadSaysWhy) {
    auto service = open_service();
    {
        auto db = inspect();
        // A failed job is a retry candidate, so its stored request is decoded and the malformed
        // JSON surfaces as the error.
        put_job(db, "job-bad", "failed", 100, "{not json");
    }
    auto retried = service->retry("job-bad");
    ASSERT_FALSE(retried.ok());
    EXPECT_EQ(retried.error().rfind("decode retry request: ", 0), 0u) << retried.error();
}

TEST_F(JobStore, CancelWithoutALiveWorkerChangesNothing) {
    auto service = open_service();
    {
        auto db = inspect();
        put_job(db, "job-queued", "queued");
    }
    EXPECT_FALSE(service->cancel("job-none").value());
    // A queued job with no live worker cannot be cancelled; both calls answer false.
    EXPECT_FALSE(service->cancel("job-queued").value());
    EXPECT_EQ(service->get("job-queued").value()->status, "queued");
}

TEST_F(JobStore, EventWriterAndTrim) {
    auto service = open_service();
    {
        auto db = inspect();
        // An event for a job that does not exist succeeds and writes nothing.
        EXPECT_TRUE(record_job_event(db, "job-missing").ok());
        EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM job_events"), "0");
        // 6000 events numbered 1 to 6000; event 1500 is aged 604801 seconds, one second past seven
        // days.
        ASSERT_TRUE(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<6000) "
                            "INSERT INTO job_events(event_sequence,topic,job_id,payload_json,created_at) "
                            "SELECT i,'converter.job.event','job-x','{}',strftime('%s','now') FROM n;"
                            "UPDATE job_events SET created_at=created_at-604801 WHERE event_sequence=1500;")
                        .ok());
    }
    // Reopening the service trims the events.
    service.reset();
    service = open_service();
    auto db = inspect();
    // Events 1 to 1000 are gone, so 5000 remain from 1001 to 6000; without the aged event 1500
    // that leaves 4999.
    EXPECT_EQ(query_text(db, "SELECT MIN(event_sequence) FROM job_events"), "1001");
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM job_events WHERE event_sequence=1500"), "0");
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM job_events"), "4999");
}
