#pragma once
// Children that were started without waiting for them (a browser launcher still running when the
// caller stops waiting, a sibling application) are waited for here, each on a thread of its own,
// so that none is left a zombie and no thread is left detached. Stopping the reaper ends those
// threads at once and leaves the children running.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/background_threads.h"
#include "core/process.h"
#include "core/result.h"

namespace vaxo {

class ChildReaper {
public:
    // Waits on threads named `thread_name`; `child_kind` names the children in diagnostics.
    ChildReaper(std::string thread_name, std::string child_kind);
    // Stops waiting for the children still running, and joins the threads.
    ~ChildReaper();
    ChildReaper(const ChildReaper &) = delete;
    ChildReaper &operator=(const ChildReaper &) = delete;

    // What follows a child that ended on its own (not one the reaper stopped waiting for), on the
    // waiting thread: given its exit status, it may answer one more child, waited for the same way.
    using AfterEnd = std::function<std::optional<ChildProcess>(const ExitStatus &)>;

    // Waits for `child` to end on a thread of its own, then runs `after_end` when given; the
    // failure is the system's text.
    Status adopt(ChildProcess child, AfterEnd after_end = {});
    // Until every adopted child has ended and been reaped, at most `limit`; false when one still
    // runs.
    bool join_within(std::chrono::milliseconds limit) { return m_threads.join_all_within(limit); }

private:
    std::string m_thread_name;
    std::string m_child_kind;
    int m_stop = -1;  // an event descriptor, readable once the reaper stops
    BackgroundThreads m_threads;
};

}  // namespace vaxo
