/*
 * Chooses a thread count and runs numbered tasks on threads that draw indices from one shared
 * atomic counter. Once any task fails, workers stop drawing. Failures are merged under a mutex
 * that keeps only the lowest failing index.
 */
#include "engine/common/parallel.h"

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vaxo::engine {

unsigned worker_count() {
    // The override must be a whole decimal number from 1 to 256 with nothing after it; "8x" or "0"
    // falls through to the affinity mask.
    if (const char *text = std::getenv("VAXO_ENGINE_THREADS")) {
        char *end = nullptr;
        const long n = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && n > 0 && n <= 256) return static_cast<unsigned>(n);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

Status parallel_for(std::size_t tasks, unsigned workers, const std::function<Status(std::size_t, unsigned)> &task) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::optional<std::pair<std::size_t, std::string>> failure;
    auto work = [&](unsigned worker) {
        while (!stop) {
            const std::size_t i = next++;
            if (i >= tasks) return;
            Status done;
            try {
                done = task(i, worker);
            } catch (const std::exception &e) {
                done = make_error(std::string("worker failed: ") + e.what());
            }
            if (!done) {
                std::lock_guard lock(mutex);
                // Tasks finish out of order. If task 7 fails first and task 3, already running,
                // fails later, task 3's message replaces task 7's.
                if (!failure || i < failure->first) failure.emplace(i, done.error());
                stop = true;
            }
        }
    };
    // The thread count is never more than the number of tasks and never fewer than one. Three
    // tasks with 8 workers give 3 threads; zero tasks give 1, which finds nothing to take and
    // returns.
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, workers), std::max<std::size_t>(tasks, 1)));
    std::vector<std::thread> threads;
    threads.reserve(n - 1);
    try {
        for (unsigned w = 1; w < n; ++w) threads.emplace_back(work, w);
    } catch (const std::system_error &) {
        // Fewer threads than wished: the ones started and this one share the work.
    }
    // The caller's thread works as worker 0, so at least one worker runs even when no thread could
    // be started.
    work(0);
    for (auto &t : threads) t.join();
    if (failure) return make_error(failure->second);
    return {};
}

}  // namespace vaxo::engine
