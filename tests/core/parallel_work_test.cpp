#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "core/parallel_work.h"

using namespace vaxo;

namespace {

size_t threads_of_this_process() {
    size_t count = 0;
    DIR *dir = opendir("/proc/self/task");
    while (dir && readdir(dir))
        ++count;
    if (dir)
        closedir(dir);
    return count;
}

}  // namespace

// Several callers at once, each asking for far more workers than there are cores: together they
// never run more workers than the callers plus one per further core, every item of every caller
// runs exactly once, and every thread started has ended when the calls return.
TEST(RunInParallel, CallersAtOnceShareOneBudgetOfThreads) {
    constexpr size_t kCallers = 4, kItems = 300, kAskedWorkers = 64;
    const size_t cores = usable_cores();
    const size_t threads_before = threads_of_this_process();
    std::atomic<size_t> running{0}, most{0};
    std::atomic<bool> worker_out_of_range{false};
    std::vector<std::unique_ptr<std::atomic<int>[]>> runs;
    for (size_t c = 0; c < kCallers; ++c)
        runs.emplace_back(new std::atomic<int>[kItems]{});

    std::vector<std::thread> callers;
    for (size_t c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            run_in_parallel(kItems, kAskedWorkers, [&](size_t worker, size_t item) {
                size_t now = ++running;
                for (size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                if (worker >= kAskedWorkers)
                    worker_out_of_range = true;
                runs[c][item]++;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                --running;
            });
        });
    for (auto &caller : callers)
        caller.join();

    EXPECT_LE(most.load(), kCallers + cores - 1);
    EXPECT_FALSE(worker_out_of_range.load());
    for (size_t c = 0; c < kCallers; ++c)
        for (size_t i = 0; i < kItems; ++i)
            ASSERT_EQ(runs[c][i].load(), 1) << "caller " << c << " item " << i;
    EXPECT_EQ(threads_of_this_process(), threads_before);

    // The threads borrowed above went back: a later caller gets helpers again.
    if (cores > 1) {
        std::mutex lock;
        std::set<size_t> workers;
        run_in_parallel(200, cores, [&](size_t worker, size_t) {
            {
                std::lock_guard guard(lock);
                workers.insert(worker);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        EXPECT_GT(workers.size(), 1u);
        EXPECT_LT(*workers.rbegin(), cores);
    }
}
