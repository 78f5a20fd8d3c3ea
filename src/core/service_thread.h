#pragma once
// The one thread of a service that runs beside the host for as long as the service lives (the
// removal of the workspace's trees, the job reconciler's passes, the background check of a
// store): started once, woken by a nudge, asked to stop and joined. Its body loops on wait() (or
// looks at stopping() between its steps) and returns once asked to stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vaxo {

class ServiceThread {
public:
    ServiceThread() = default;
    // Stops the thread and waits for it.
    ~ServiceThread() { stop(); }
    ServiceThread(const ServiceThread &) = delete;
    ServiceThread &operator=(const ServiceThread &) = delete;

    // Runs `body` on a thread named `name` (cut to 15 bytes); nothing once started or stopped.
    void start(const std::string &name, std::function<void()> body);
    // Whether start() has run (the thread may have ended since).
    bool started() const;
    // Asks the body to end (stopping() turns true, a wait answers at once) and waits for the
    // thread; called on the thread itself, it only asks, and the thread ends on its own.
    void stop();
    // Waits for a body that ends on its own, without asking it to.
    void join();

    // Wakes the body's wait; a nudge given while the body is busy is kept for its next wait.
    void nudge();
    // For the body: waits until nudged, asked to stop or `limit` has passed; false once asked to
    // stop.
    bool wait(std::chrono::milliseconds limit);
    bool stopping() const { return m_stopping.load(); }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_nudged = false;                // guarded by m_mutex
    bool m_started = false;               // guarded by m_mutex
    std::atomic<bool> m_stopping{false};  // set with m_mutex held, read anywhere
    std::thread m_thread;                 // guarded by m_mutex
};

}  // namespace vaxo
