// The threads job runs take: named by a count while a job runs (whole, within the 15 bytes a
// thread name keeps), reused by the next job, and gone with the service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/files.h"
#include "test_support/job_fixture.h"

using namespace vaxo;

namespace {

constexpr std::chrono::seconds kLimit{20};

std::string comm_of(const std::filesystem::path &task) {
    std::ifstream comm(task / "comm");
    std::string line;
    std::getline(comm, line);
    return line;
}

// The id of this process's thread named `name`, looked for until the limit; "" when none is.
std::string thread_named(const std::string &name) {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code failed;
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", failed))
            if (comm_of(task.path()) == name)
                return task.path().filename();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
}

bool thread_gone_within(const std::string &tid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::filesystem::exists("/proc/self/task/" + tid)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class JobWorkerThreads : public JobFixture {
protected:
    void SetUp() override { ASSERT_TRUE(write_file(input_file(), "o 1\n").ok()); }
};

}  // namespace

TEST_F(JobWorkerThreads, JobsOneAfterAnotherRunOnOneThreadNamedByCountAndTheServiceEndsIt) {
    auto service = open_service();
    ASSERT_TRUE(service);
    ScopedEnv env;
    std::string worker;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The engine waits for its gate, so the job's thread can be seen while it runs.
        std::string gate = m_dir / ("gate-" + std::to_string(round));
        env.set("FAKE_ENGINE_WAIT_FILE", gate);
        auto job = service->insert(request());
        ASSERT_TRUE(job.ok()) << job.error();
        // Read back from the system, so a name it had cut would not be found.
        std::string running = thread_named("vaxo-job-" + std::to_string(round + 1));
        ASSERT_FALSE(running.empty()) << "no worker thread named vaxo-job-" << round + 1;
        if (round > 0) {
            EXPECT_EQ(running, worker) << "the idle thread ran the next job";
        }
        worker = running;
        ASSERT_TRUE(write_file(gate, "").ok());
        EXPECT_EQ(wait_until_ended(*service, job->job_id).status, "ready");
        ASSERT_TRUE(service->wait_for_workers(kLimit));
        EXPECT_EQ(comm_of("/proc/self/task/" + worker), "vaxo-job-idle");
    }
    // The service's end joins its idle worker (without waiting out the idle limit).
    service.reset();
    EXPECT_TRUE(thread_gone_within(worker, kLimit));
}
