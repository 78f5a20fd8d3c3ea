/*
 * Times run phases and per-thread work only when the environment switch is on, read once and
 * cached. A Phase samples wall clock and process CPU and system time at construction, then prints
 * the differences when destroyed. A ThreadWork samples the calling thread's CPU clock and, on
 * destruction, adds the elapsed nanoseconds to a global total for its kind. report_work prints
 * those totals and zeroes them.
 */
#include "engine/pointcloud/phase_times.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vaxo::engine {

namespace {

// One atomic total per work kind, shared by all threads; kWorkNames must list the kinds in the
// enum's order.
std::atomic<std::int64_t> g_work_ns[PhaseTimes::kWorkKinds];
const char *const kWorkNames[PhaseTimes::kWorkKinds] = {"read", "sort", "partition", "write"};

double seconds(const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double process_system_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_stime);
}

std::int64_t thread_cpu_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

bool PhaseTimes::enabled() {
    // Evaluated once per process; an empty value or one starting with '0' means off, and later
    // changes are not seen.
    static const bool on = [] {
        const char *value = std::getenv("VAXO_TILER_TIMES");
        return value && *value && *value != '0';
    }();
    return on;
}

PhaseTimes::Phase::Phase(const char *name) : m_name(name) {
    if (!enabled()) return;
    m_wall = std::chrono::steady_clock::now();
    m_cpu = process_cpu_seconds();
    m_system = process_system_seconds();
}

PhaseTimes::Phase::~Phase() {
    if (!enabled()) return;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_wall).count();
    std::fprintf(stderr, "tiler phase %-12s wall %7.3f s  cpu %7.3f s  (system %7.3f s)\n", m_name, wall,
                 process_cpu_seconds() - m_cpu, process_system_seconds() - m_system);
}

PhaseTimes::ThreadWork::ThreadWork(Work kind) : m_kind(kind) {
    // When disabled, m_start stays -1, which the destructor uses to add nothing.
    if (enabled()) m_start = thread_cpu_ns();
}

PhaseTimes::ThreadWork::~ThreadWork() {
    // Relaxed order suffices, since only the sum matters.
    if (m_start >= 0) g_work_ns[m_kind].fetch_add(thread_cpu_ns() - m_start, std::memory_order_relaxed);
}

void PhaseTimes::report_work() {
    if (!enabled()) return;
    // exchange(0) reads and clears in one step, so the next report counts only newer work.
    for (int k = 0; k < kWorkKinds; ++k)
        std::fprintf(stderr, "tiler work  %-12s cpu %7.3f s\n", kWorkNames[k],
                     static_cast<double>(g_work_ns[k].exchange(0)) * 1e-9);
}

}  // namespace vaxo::engine
