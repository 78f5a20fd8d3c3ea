#pragma once
// The clean-ups that judge age by the wall clock (expired artifacts, abandoned attempts, old job
// events), and when they may run. After an absence they run within minutes of the start; a clock
// that jumped far ahead at one start must not remove what a sane clock would keep. So what is due
// is first marked with the wall time; the clean-ups run on a later pass, once the wait has passed
// on the monotonic clock and the wall clock has moved by as much meanwhile, and remove what was
// due at the mark. A wall clock that went back (or jumped again) clears the mark, and the wait
// starts anew from the clock's new reading. They run once per start.
//
// They never hold up the store's writer with the file system: what is due is read on a read
// connection; rows go in short writes of a bounded number each (an expired artifact's rows, its
// job's end and event in a synced one, so that no row outlives the files it names); the files go
// to the deferred removal only after those writes, and its thread removes them. A process killed
// between the two leaves an attempt folder that no row names, which the abandoned-attempt pass of
// a later start removes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/sqlite.h"
#include "store/store_access.h"
#include "jobs/deferred_removal.h"

namespace vaxo {

struct RetentionTiming {
    // How long the wall clock has to keep pace with the monotonic clock before the clean-ups run.
    std::chrono::milliseconds confirm_after = std::chrono::minutes(3);
    // How far the two may drift apart over that time and still agree.
    std::chrono::seconds tolerance = std::chrono::seconds(30);
    // The clocks; unset means the system's (Unix seconds, monotonic time).
    std::function<int64_t()> wall_seconds;
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    // Called after each step of the clean-ups (each write, each batch of removals): tests stop
    // the process there.
    std::function<void()> step_done;
};

class RetentionSweep {
public:
    RetentionSweep(std::string jobs_dir, RetentionTiming timing);

    // One look at the clocks: marks, clears the mark, or, once the mark is confirmed, runs the
    // clean-ups: reads and writes through `store`, files handed to `removal`. Answers whether
    // they ran now.
    bool step(StoreAccess &store, DeferredRemoval &removal);
    // The same look without the clean-ups: whether they would run now (it reads no store).
    bool due();
    bool done() const;
    // How long, on its own monotonic clock, until the clean-ups may run: zero before the first
    // look or once they may (or have). A look before then only finds the clock moved.
    std::chrono::milliseconds until_due() const;

private:
    struct Mark {
        int64_t wall;
        std::chrono::steady_clock::time_point monotonic;
    };

    // Marks, clears or keeps the mark; whether it is confirmed. Called with the lock held.
    bool confirmed();
    void drop_expired_artifacts(StoreAccess &store, DeferredRemoval &removal, int64_t reference);
    void discard_abandoned_attempts(StoreAccess &store, DeferredRemoval &removal, int64_t reference);
    void drop_old_events(StoreAccess &store, int64_t reference);
    void step_done();

    std::string m_jobs_dir;
    RetentionTiming m_timing;
    mutable std::mutex m_mutex;  // held through the clean-ups: one pass at a time
    std::optional<Mark> m_mark;
    bool m_done = false;
};

}  // namespace vaxo
