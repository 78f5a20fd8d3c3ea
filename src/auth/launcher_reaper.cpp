/*
 * Waits for browser launcher processes on background threads. Each thread also watches one shared
 * eventfd, which the destructor signals to end every wait at once before it joins the threads.
 */
#include "auth/launcher_reaper.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>

#include "auth/child_exit.h"
#include "core/files.h"

namespace vaxo {

// The eventfd is nonblocking and close-on-exec; if it cannot be created, m_stop stays negative and
// adopt refuses every launcher.
LauncherReaper::LauncherReaper() : m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LauncherReaper::~LauncherReaper() {
    if (m_stop >= 0) {
        uint64_t one = 1;
        (void)!::write(m_stop, &one, sizeof one);
    }
    // The threads are joined before the descriptor is closed, so no waiting thread is left
    // watching a closed descriptor.
    m_threads.join_all();
    if (m_stop >= 0)
        ::close(m_stop);
}

Status LauncherReaper::adopt(ChildProcess launcher) {
    if (m_stop < 0)
        return make_error("cannot create the reaper's stop signal");
    // The thread's body must be copyable: the launcher travels in a shared holder.
    auto held = std::make_shared<ChildProcess>(std::move(launcher));
    return m_threads.start("vaxo-open-url", [held, stop = m_stop] {
        auto ended = wait_for_child_end(*held, -1, stop);
        if (ended.is_error())
            diagnostic("cannot wait for the browser launcher: " + ended.error());
    });
}

LauncherReaper &browser_launcher_reaper() {
    static LauncherReaper reaper;
    return reaper;
}

}  // namespace vaxo
