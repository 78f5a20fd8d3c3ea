/*
 * Checks a guarded value that is poisoned once a callback throws while it holds the lock, a
 * reader-writer variant whose readers can overlap, and the counters behind job and export ids.
 * Each lock test first reads the value through the guard. It then throws from inside the lock and
 * checks that the exception reaches the caller. After that, every later call, reading or writing,
 * must return the message the guard was built with instead of running its callback. The id test
 * draws ids from several threads at once and compares only the counter after the last hyphen.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/guarded.h"
#include "core/shared_guarded.h"
#include "core/ids.h"

using namespace vaxo;

TEST(Guarded, AnExceptionInsideTheLockPoisonsIt) {
    // The first argument is the error every call returns once the lock is poisoned; 1 is the
    // starting value.
    Guarded<int> value("cancel lock poisoned", 1);
    auto read = value.with_locked([](int &v) { return v; });
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, 1);
    // The throw reaches the caller instead of becoming an error result; only the calls after it
    // see the poison.
    EXPECT_THROW(value.with_locked([](int &) -> int { throw std::runtime_error("holder failed"); }), std::runtime_error);
    auto after = value.with_locked([](int &v) { return v; });
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error(), "cancel lock poisoned");
    // A callback that returns nothing still gives back a status, and that status carries the
    // poison too.
    auto status = value.with_locked([](int &) {});
    EXPECT_FALSE(status.ok());
}

TEST(SharedGuarded, ReadersRunSideBySideAndAThrowingWriterPoisonsIt) {
    SharedGuarded<int> value("session lock poisoned", 1);
    // A second reader gets in while the first is still inside.
    std::future<int> second;
    // The outer reader keeps its shared lock while it starts the inner one; if readers excluded
    // each other, the inner call would wait for the outer, wait_for would give up after 10
    // seconds, and together would be false.
    bool together = value
                        .with_shared([&](const int &) {
                            second = std::async(std::launch::async, [&] { return value.with_shared([](const int &v) { return v; }).value(); });
                            return second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                        })
                        .value();
    EXPECT_EQ(second.get(), 1);
    EXPECT_TRUE(together);
    // The write of 2 happens before the throw, but it can't be read back because every later call
    // is refused.
    EXPECT_THROW(value.with_locked([](int &v) { v = 2; throw std::runtime_error("writer failed"); }), std::runtime_error);
    auto read = value.with_shared([](const int &v) { return v; });
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "session lock poisoned");
    EXPECT_FALSE(value.with_locked([](int &) {}).ok());
}

TEST(Ids, CounterPartIsUniqueAcrossThreadsAndStartsOdd) {
    // The first id of the process decides the parity; later ids count up by one.
    std::string first = new_job_id();
    // Takes the digits after the last hyphen, so only the counter is compared, whatever comes
    // before it.
    auto counter_of = [](const std::string &id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    EXPECT_EQ(first.rfind("job-", 0), 0u);
    EXPECT_EQ(counter_of(first) % 2, 1u);  // nothing else in this process drew an id before
    std::set<std::string> ids;
    std::mutex m;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // Four threads each draw 500 ids, so 2000 entries in the set means no two calls
                // got the same counter.
                auto id = new_export_id();
                std::lock_guard lock(m);
                ids.insert(id.substr(id.rfind('-') + 1));
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ids.size(), 2000u);
    // A job id drawn after all the export ids still has a larger counter than the first one.
    EXPECT_GT(counter_of(new_job_id()), counter_of(first));
}
