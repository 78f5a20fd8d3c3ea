/*
 * Keeps at most one body thread per object. Every field change happens under m_mutex, while joins
 * happen outside it so a body blocked in wait() can still take the lock and see the stop.
 */
#include "core/service_thread.h"

#include <utility>

#include "core/thread_names.h"

namespace vaxo {

void ServiceThread::start(const std::string &name, std::function<void()> body) {
    std::lock_guard lock(m_mutex);
    // After stop, start does nothing, so a stopped service never restarts.
    if (m_started || m_stopping.load())
        return;
    m_started = true;
    m_thread = std::thread([name, body = std::move(body)] {
        name_this_thread(name);
        body();
    });
}

bool ServiceThread::started() const {
    std::lock_guard lock(m_mutex);
    return m_started;
}

void ServiceThread::stop() {
    std::thread ending;
    {
        std::lock_guard lock(m_mutex);
        m_stopping.store(true);
        // Taken out under the lock, so when stop and join race only one of them gets a joinable
        // thread.
        ending = std::move(m_thread);
    }
    m_wake.notify_all();
    if (!ending.joinable())
        return;
    // A thread cannot join itself, because std::thread::join would throw.
    if (ending.get_id() == std::this_thread::get_id())
        ending.detach();  // the body returns to its end right after this call
    else
        ending.join();
}

void ServiceThread::join() {
    std::thread ending;
    {
        std::lock_guard lock(m_mutex);
        if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id())
            return;
        ending = std::move(m_thread);
    }
    if (ending.joinable())
        ending.join();
}

void ServiceThread::nudge() {
    {
        std::lock_guard lock(m_mutex);
        m_nudged = true;
    }
    m_wake.notify_all();
}

bool ServiceThread::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // The predicate also sees a nudge that arrived before this wait, so it is not lost.
    m_wake.wait_for(lock, limit, [&] { return m_stopping.load() || m_nudged; });
    // Clearing the flag uses up the nudge, so each one wakes one wait.
    m_nudged = false;
    return !m_stopping.load();
}

}  // namespace vaxo
