#pragma once
// When the clean-ups that judge age by the wall clock (expired artifacts, abandoned attempts, old
// job events) may run. After an absence they run within minutes of the start; a clock that
// jumped far ahead at one start must not remove what a sane clock would keep. So what is due is
// first marked with the wall time; the clean-ups run on a later pass, once the wait has passed on
// the monotonic clock and the wall clock has moved by as much meanwhile, and remove what was due
// at the mark. A wall clock that went back (or jumped again) clears the mark, and the wait starts
// anew from the clock's new reading. They run once per start.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/sqlite.h"

namespace vaxo {

struct RetentionTiming {
    // How long the wall clock has to keep pace with the monotonic clock before the clean-ups run.
    std::chrono::milliseconds confirm_after = std::chrono::minutes(3);
    // How far the two may drift apart over that time and still agree.
    std::chrono::seconds tolerance = std::chrono::seconds(30);
    // The clocks; unset means the system's (Unix seconds, monotonic time).
    std::function<int64_t()> wall_seconds;
    std::function<std::chrono::steady_clock::time_point()> monotonic;
};

class RetentionSweep {
public:
    RetentionSweep(std::string jobs_dir, RetentionTiming timing);

    // One look at the clocks: marks, clears the mark, or runs the clean-ups on the given
    // connection once the mark is confirmed. Answers whether they ran now.
    bool step(Database &db);
    // The same look without the clean-ups: whether they would run now (the connection for them
    // need not be taken before).
    bool due();
    bool done() const;

private:
    struct Mark {
        int64_t wall;
        std::chrono::steady_clock::time_point monotonic;
    };

    // Marks, clears or keeps the mark; whether it is confirmed. Called with the lock held.
    bool confirmed();

    std::string m_jobs_dir;
    RetentionTiming m_timing;
    mutable std::mutex m_mutex;  // held through the clean-ups: one pass at a time
    std::optional<Mark> m_mark;
    bool m_done = false;
};

}  // namespace vaxo
