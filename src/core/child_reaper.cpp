/*
 * Waits for each adopted child on a BackgroundThreads thread until the child ends or the shared
 * eventfd becomes readable. The destructor writes to that eventfd so every waiter returns, then
 * joins them. A reaper whose eventfd could not be made refuses every adoption.
 */
#include "core/child_reaper.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "core/child_exit.h"
#include "core/files.h"

namespace vaxo {

ChildReaper::ChildReaper(std::string thread_name, std::string child_kind)
    : m_thread_name(std::move(thread_name)),
      m_child_kind(std::move(child_kind)),
      m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildReaper::~ChildReaper() {
    if (m_stop >= 0) {
        uint64_t one = 1;
        (void)!::write(m_stop, &one, sizeof one);
    }
    m_threads.join_all();
    if (m_stop >= 0)
        ::close(m_stop);
}

Status ChildReaper::adopt(ChildProcess child, AfterEnd after_end) {
    if (m_stop < 0)
        return make_error("cannot create the reaper's stop signal");
    // The thread's body must be copyable: the child travels in a shared holder.
    auto held = std::make_shared<ChildProcess>(std::move(child));
    return m_threads.start(m_thread_name, [held, after_end, stop = m_stop, kind = m_child_kind]() mutable {
        for (;;) {
            auto ended = wait_for_child_end(*held, -1, stop);
            if (ended.is_error())
                diagnostic("cannot wait for the " + kind + ": " + ended.error());
            // A wait ended by the stop signal answers none, so after_end runs only for a child
            // that ended on its own.
            if (ended.is_error() || !ended.value() || !after_end)
                return;
            // after_end is taken out before it is called, so it runs at most once per adoption; a
            // child it answers is waited for with no follow-up.
            auto next = std::exchange(after_end, {})(*ended.value());
            if (!next)
                return;
            *held = std::move(*next);
        }
    });
}

}  // namespace vaxo
