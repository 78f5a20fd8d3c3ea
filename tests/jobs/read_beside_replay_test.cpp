// The window's reads beside agents that read the whole event log back: a log of jobs with large
// standard error must not hold up a preview or a job read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "delivery/preview.h"
#include "jobs/job_store.h"
#include "shell/job_backend_impl.h"
#include "test_support/job_fixture.h"

using namespace vaxo;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kJobs = 24;
constexpr int kEventsPerJob = 2;
constexpr int kAgents = 4;
constexpr int kRounds = 30;
constexpr size_t kStderrBytes = 1 << 20;

class ReadBesideReplay : public JobFixture {
protected:
    void SetUp() override {
        m_service = open_service();
        ASSERT_NE(m_service, nullptr);
        m_backend = make_job_backend(m_service);
        auto db = inspect();
        std::string noise(kStderrBytes, 'e');
        Status filled = db.in_transaction([&]() -> Status {
            for (int i = 0; i < kJobs; ++i) {
                std::string job_id = "job-large-" + std::to_string(i);
                auto stmt = TRY(db.prepare("INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,"
                                           "message,stderr,created_at,queue_seq) VALUES "
                                           "(?1,'/in.obj','','glb','{}','failed','engine failed',?2,1,?3)"));
                TRY(stmt.bind(1, job_id));
                TRY(stmt.bind(2, noise));
                TRY(stmt.bind(3, int64_t(i + 1)));
                TRY(stmt.run());
                for (int e = 0; e < kEventsPerJob; ++e)
                    TRY(record_job_event(db, job_id));
                m_job_ids.push_back(job_id);
            }
            return {};
        });
        ASSERT_TRUE(filled.ok()) << filled.error();
    }

    std::shared_ptr<JobService> m_service;
    std::shared_ptr<JobBackend> m_backend;
    std::vector<std::string> m_job_ids;
};

std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

std::chrono::milliseconds median(std::vector<std::chrono::milliseconds> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

TEST_F(ReadBesideReplay, PreviewAndJobReadsDoNotWaitOnAgentsReadingTheLog) {
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> agents;
    for (int a = 0; a < kAgents; ++a)
        agents.emplace_back([&] {
            int64_t after = 0;
            while (!stop.load()) {
                calls.fetch_add(1);
                auto page = m_backend->events_since(after, {"converter.job.event"}, 200);
                if (page.is_error()) {
                    failures.fetch_add(1);
                    return;
                }
                for (const Json &event : *page)
                    if (event["job"].contains("stderr"))
                        failures.fetch_add(1);  // never shown to an agent, so never read for one
                after = page->empty() ? 0 : page->back()["sequence"].get<int64_t>();  // again from the start
            }
        });
    while (calls.load() < kAgents * 2)
        std::this_thread::yield();

    std::vector<std::chrono::milliseconds> previews, reads;
    for (int round = 0; round < kRounds; ++round) {
        const std::string &job_id = m_job_ids[round % m_job_ids.size()];
        auto start = std::chrono::steady_clock::now();
        PreviewResponse preview = preview_response(*m_service, {"GET", "vaxo-preview://localhost/" + job_id + "/a.glb", {}});
        previews.push_back(elapsed_since(start));
        EXPECT_NE(preview.status, 200);  // a failed job has nothing to show

        start = std::chrono::steady_clock::now();
        auto job = get_job(*m_service, job_id);
        reads.push_back(elapsed_since(start));
        ASSERT_TRUE(job.ok()) << job.error();
        ASSERT_TRUE(job.value());
        EXPECT_EQ(job.value()->stderr_text.size(), kStderrBytes);
    }
    stop.store(true);
    for (auto &agent : agents)
        agent.join();

    EXPECT_EQ(failures.load(), 0);
    // The sanitizer build runs the same reads for their memory checks; it is several times slower
    // at copying a megabyte of stderr, so only the plain build judges the times.
    if (kSanitized)
        return;
    EXPECT_LE(median(previews).count(), 50);
    EXPECT_LE(median(reads).count(), 50);
    // Generous: a loaded machine may delay any one call, not every call.
    EXPECT_LE(std::max_element(previews.begin(), previews.end())->count(), 500);
    EXPECT_LE(std::max_element(reads.begin(), reads.end())->count(), 500);
}

TEST_F(ReadBesideReplay, OneEventReadStopsAfterAboutAMegabyteOfStoredEvents) {
    auto first = m_backend->events_since(0, {}, 200);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(first->size(), 1u);  // one event of this log is past the bound already
    EXPECT_EQ((*first)[0]["sequence"], 1);
    EXPECT_EQ((*first)[0]["job"]["message"], "engine failed");
    EXPECT_FALSE((*first)[0]["job"].contains("stdout"));

    // Every event still comes, in order, one read after another.
    int64_t after = 0;
    int read = 0;
    for (;;) {
        auto page = m_backend->events_since(after, {}, 200);
        ASSERT_TRUE(page.ok()) << page.error();
        if (page->empty())
            break;
        for (const Json &event : *page)
            EXPECT_EQ(event["sequence"], after + 1 + (&event - &(*page)[0]));
        read += static_cast<int>(page->size());
        after = page->back()["sequence"];
    }
    EXPECT_EQ(read, kJobs * kEventsPerJob);
}
