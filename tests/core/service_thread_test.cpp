// A service's own thread: named, woken by a nudge (kept while the body is busy), stopped and
// joined, and never started again once stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "core/service_thread.h"
#include "test_support/thread_names.h"

using namespace vaxo;

namespace {

constexpr std::chrono::seconds kServiceLimit{20};
constexpr std::chrono::hours kNoNudgeFor{1};

}  // namespace

TEST(ServiceThread, RunsNamedWakesOnANudgeAndEndsWhenStopped) {
    ServiceThread thread;
    std::atomic<int> passes{0};
    std::promise<bool> named;
    std::atomic<bool> waits_ended_by_stop{false};
    EXPECT_FALSE(thread.started());
    thread.start("vaxo-test-svc", [&] {
        named.set_value(has_thread_named("vaxo-test-svc"));
        while (thread.wait(kNoNudgeFor))
            ++passes;
        waits_ended_by_stop = thread.stopping();
    });
    EXPECT_TRUE(thread.started());
    auto was_named = named.get_future();
    ASSERT_EQ(was_named.wait_for(kServiceLimit), std::future_status::ready);
    EXPECT_TRUE(was_named.get());

    // A nudge given before the body waits is kept for that wait: each wakes one pass at least.
    for (int want = 1; want <= 3; ++want) {
        thread.nudge();
        auto deadline = std::chrono::steady_clock::now() + kServiceLimit;
        while (passes.load() < want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(passes.load(), want);
    }
    thread.stop();  // a wait of an hour answers at once
    EXPECT_TRUE(waits_ended_by_stop.load());
    EXPECT_FALSE(has_thread_named("vaxo-test-svc"));

    bool ran_again = false;
    thread.start("vaxo-test-svc", [&] { ran_again = true; });
    thread.stop();
    EXPECT_FALSE(ran_again);
}

TEST(ServiceThread, AWaitWithoutANudgeAnswersAfterItsLimit) {
    ServiceThread thread;
    std::promise<bool> answered;
    thread.start("vaxo-test-svc", [&] { answered.set_value(thread.wait(std::chrono::milliseconds(10))); });
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(kServiceLimit), std::future_status::ready);
    EXPECT_TRUE(answer.get());  // not asked to stop
    thread.join();
}

TEST(ServiceThread, JoinWaitsForABodyThatEndsOnItsOwnWithoutStoppingIt) {
    ServiceThread thread;
    std::atomic<bool> saw_stop{true};
    thread.start("vaxo-test-svc", [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        saw_stop = thread.stopping();
    });
    thread.join();
    EXPECT_FALSE(saw_stop.load());
}

TEST(ServiceThread, AStopFromItsOwnBodyLetsTheThreadEnd) {
    std::promise<void> stopped;
    {
        ServiceThread thread;
        thread.start("vaxo-test-svc", [&] {
            thread.stop();  // on its own thread: asks, and does not wait for itself
            stopped.set_value();
        });
        ASSERT_EQ(stopped.get_future().wait_for(kServiceLimit), std::future_status::ready);
    }
    // The detached body has returned or is returning; it holds nothing of the test's.
    auto deadline = std::chrono::steady_clock::now() + kServiceLimit;
    while (has_thread_named("vaxo-test-svc") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(has_thread_named("vaxo-test-svc"));
}
