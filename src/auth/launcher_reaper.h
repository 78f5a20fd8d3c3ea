#pragma once
// Browser launchers that are still running when the caller stops waiting for them (xdg-open may
// run the browser itself until it is closed) are waited for here, each on a thread
// "vaxo-open-url", so that no launcher is left a zombie and no thread is left detached. Stopping
// the reaper ends those threads at once and leaves the launchers running.
#include <chrono>

#include "auth/background_threads.h"
#include "core/process.h"
#include "core/result.h"

namespace vaxo {

class LauncherReaper {
public:
    LauncherReaper();
    // Stops waiting for the launchers still running, and joins the threads.
    ~LauncherReaper();
    LauncherReaper(const LauncherReaper &) = delete;
    LauncherReaper &operator=(const LauncherReaper &) = delete;

    // Waits for `launcher` to end on a thread of its own; the failure is the system's text.
    Status adopt(ChildProcess launcher);
    // Until every adopted launcher has ended and been reaped, at most `limit`; false when one
    // still runs.
    bool join_within(std::chrono::milliseconds limit) { return m_threads.join_all_within(limit); }

private:
    int m_stop = -1;  // an event descriptor, readable once the reaper stops
    BackgroundThreads m_threads;
};

// The process's reaper, stopped when the process exits.
LauncherReaper &browser_launcher_reaper();

}  // namespace vaxo
