#pragma once
// A point in a fake where one call waits until the test lets it go, and where the test can wait
// until a call is waiting. Every wait has a deadline, so a failed test never hangs here.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vaxo {

class HoldGate {
public:
    static constexpr std::chrono::seconds kLimit{20};

    // The next call to pass() waits until release().
    void arm() {
        std::lock_guard lock(m_mutex);
        m_armed = true;
        m_released = false;
    }
    // Called by the fake: waits when armed, at most kLimit.
    void pass() {
        std::unique_lock lock(m_mutex);
        if (!m_armed)
            return;
        m_armed = false;
        ++m_held;
        m_changed.notify_all();
        m_changed.wait_for(lock, kLimit, [&] { return m_released; });
    }
    // True once `count` calls in all have waited here.
    bool wait_until_held(int count = 1) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kLimit, [&] { return m_held >= count; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_armed = false;
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_released = true;
    int m_held = 0;
};

}  // namespace vaxo
