/*
 * Runs posted work in FIFO order on one thread; post appends under the mutex and wakes it. The
 * destructor sets m_closing and joins. The thread returns only when the queue is empty, so work
 * queued before destruction still runs.
 */
#include "shell/command_lane.h"

#include "core/thread_names.h"

namespace vaxo {

CommandLane::CommandLane() : m_thread([this] { run(); }) {}

CommandLane::~CommandLane() {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void CommandLane::post(std::function<void()> work) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(work));
    }
    m_wake.notify_one();
}

void CommandLane::run() {
    name_this_thread("vaxo-commands");
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return !m_queue.empty() || m_closing; });
        if (m_queue.empty())
            return;
        std::function<void()> work = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        // Work answers its own failures; nothing may leave it and end the lane.
        try {
            work();
        } catch (...) {
        }
        // Releases the work's captures outside the lock, so a destructor that posts cannot block
        // on the mutex.
        work = nullptr;
        lock.lock();
    }
}

}  // namespace vaxo
