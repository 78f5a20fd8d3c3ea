#pragma once
// Work spread over the machine's cores. The calling thread always works itself; extra threads
// come from one budget for the whole process (one per core beside a caller), so several callers
// at once never start more threads than the machine has cores to run them, plus the callers.
#include <cstddef>
#include <functional>

namespace vaxo {

// Cores this process may run on (its affinity mask), at least 1.
size_t usable_cores();

// Calls work(worker, item) once for every item in [0, count), items handed out in ascending
// order to at most `max_workers` workers (the caller is worker 0; every worker number is below
// `max_workers`). Returns when every item is done and every thread it started has ended. `work`
// must not throw.
void run_in_parallel(size_t count, size_t max_workers, const std::function<void(size_t worker, size_t item)> &work);

}  // namespace vaxo
