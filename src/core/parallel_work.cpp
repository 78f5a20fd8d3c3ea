/*
 * Spreads a range of item numbers over the calling thread and helper threads borrowed from one
 * process-wide count of spare threads, which starts at the usable cores minus one. Every worker,
 * the caller included, takes the next number from a shared atomic counter until the range runs
 * out. After joining its helpers, the caller puts the whole borrowed count back for other callers.
 */
#include "core/parallel_work.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "core/thread_names.h"

namespace vaxo {

namespace {

// Threads that may run beside their callers, shared by every caller of the process.
std::atomic<size_t> &spare_threads() {
    static std::atomic<size_t> spare{usable_cores() - 1};
    return spare;
}

size_t borrow_threads(size_t wanted) {
    auto &spare = spare_threads();
    size_t available = spare.load();
    size_t taken = 0;
    do {
        taken = std::min(wanted, available);
    } while (taken > 0 && !spare.compare_exchange_weak(available, available - taken));
    return taken;
}

void return_threads(size_t count) { spare_threads().fetch_add(count); }

}  // namespace

size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<size_t>(CPU_COUNT(&set));
    return std::max<size_t>(1, std::thread::hardware_concurrency());
}

void run_in_parallel(size_t count, size_t max_workers, const std::function<void(size_t worker, size_t item)> &work) {
    std::atomic<size_t> next{0};
    auto drain = [&](size_t worker) {
        for (size_t item; (item = next.fetch_add(1, std::memory_order_relaxed)) < count;)
            work(worker, item);
    };
    size_t wanted = std::min(count, max_workers);
    size_t borrowed = wanted > 1 ? borrow_threads(wanted - 1) : 0;
    std::vector<std::thread> helpers;
    helpers.reserve(borrowed);
    for (size_t worker = 1; worker <= borrowed; ++worker) {
        try {
            helpers.emplace_back([&drain, worker] {
                name_this_thread("vaxo-parallel");
                drain(worker);
            });
        } catch (const std::system_error &) {
            break;  // no more threads now: the ones started and the caller do the rest
        }
    }
    drain(0);
    for (auto &helper : helpers)
        helper.join();
    return_threads(borrowed);
}

}  // namespace vaxo
