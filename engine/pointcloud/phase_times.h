#pragma once
// Where a point-cloud run spends its time, printed to stderr when VAXO_TILER_TIMES is set (for
// measurements; off, it costs one branch per phase). Wall time per phase; processor time of the
// whole process per phase, and of the workers' threads per kind of work inside the tile builds.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vaxo::engine {

class PhaseTimes {
public:
    enum Work { Read, Sort, Partition, Write, kWorkKinds };

    static bool enabled();

    // A phase from construction to destruction.
    class Phase {
    public:
        explicit Phase(const char *name);
        ~Phase();
        Phase(const Phase &) = delete;
        Phase &operator=(const Phase &) = delete;

    private:
        const char *m_name;
        std::chrono::steady_clock::time_point m_wall;
        double m_cpu = 0, m_system = 0;  // of the process at the start
    };

    // The calling thread's processor time on one kind of work, from construction to destruction.
    class ThreadWork {
    public:
        explicit ThreadWork(Work kind);
        ~ThreadWork();
        ThreadWork(const ThreadWork &) = delete;
        ThreadWork &operator=(const ThreadWork &) = delete;

    private:
        Work m_kind;
        std::int64_t m_start = -1;
    };

    // Prints and clears the per-kind totals.
    static void report_work();
};

}  // namespace vaxo::engine
