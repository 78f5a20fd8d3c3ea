#pragma once
// Work spread over a few threads: tasks numbered 0..n-1 taken in turn by each worker. Every thread
// is joined before the call returns; the first failure stops the taking of further tasks.

#include <cstddef>
#include <functional>

#include "core/result.h"

namespace vaxo::engine {

// The threads to use: VAXO_ENGINE_THREADS when set to a positive number (for measurements),
// else the processors this process may run on.
unsigned worker_count();

// Runs task(i, worker) for every i below `tasks` on up to `workers` threads (the caller's own
// thread among them). Answers the failure of the lowest-numbered task that failed, if any.
Status parallel_for(std::size_t tasks, unsigned workers, const std::function<Status(std::size_t task, unsigned worker)> &task);

}  // namespace vaxo::engine
