// The job store after a power cut: the store is put back as its last sync left it.
#include <gtest/gtest.h>

#include "core/files.h"
#include "jobs/job_store.h"
#include "test_support/job_fixture.h"
#include "test_support/power_cut.h"

using namespace vaxo;

namespace {

class PowerCutOfTheStore : public JobFixture {
protected:
    void SetUp() override { ASSERT_TRUE(write_file(input_file(), "o 1\n").ok()); }

    // The events after `after`, as a follower of the log reads them.
    std::vector<StoredJobEvent> events_after(JobService &service, int64_t after) {
        auto read = service.store()->read(
            [&](Database &db) { return select_job_events_since(db, after, {}, 1000, int64_t(1) << 30); });
        EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error());
        return read.value_or(std::vector<StoredJobEvent>());
    }
};

}  // namespace

// The running mark and progress are written lazily, yet a follower reads them with their numbers.
// A power cut takes them back; the numbers it had read are never given to other events, so the
// follower, reading on from the last number it saw, sees the job's end.
TEST_F(PowerCutOfTheStore, EventNumbersAFollowerReadAreNeverGivenAgain) {
    std::string job_id;
    int64_t seen = 0;
    {
        PowerCut power(database_path());
        auto service = open_service();
        ScopedEnv env{{"FAKE_ENGINE_WAIT_FILE", m_dir / "never"},
                      {"FAKE_ENGINE_PROGRESS", R"({"percent":10,"message":"reading"})"}};
        job_id = service->insert(request()).value().job_id;
        size_t read_events = 0;
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             read_events < 3 && std::chrono::steady_clock::now() < deadline;) {
            for (const auto &event : events_after(*service, seen)) {
                seen = event.sequence;
                ++read_events;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(read_events, 3u) << "queued, running and progress";
        power.cut();
        service.reset();  // its engine stopped and its end written after the cut: lost
        ASSERT_TRUE(power.restore().ok());
        ASSERT_GT(power.copies(), 0u);
    }
    auto service = open_service();
    auto job = service->get(job_id).value();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, "interrupted");  // the store was back at queued
    auto after = events_after(*service, seen);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].payload_text.find(R"("status":"interrupted")"), std::string::npos) << after[0].payload_text;
}
