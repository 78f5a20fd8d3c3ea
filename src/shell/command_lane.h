#pragma once
// One thread that runs the short store commands (job reads and writes, the export log) one at a
// time, in the order the UI thread handed them over. It keeps database and file work off the UI
// thread, so a store held by another process never freezes the window, while the commands still
// see each other's effects in the order the page sent them.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vaxo {

class CommandLane {
public:
    CommandLane();
    // Runs what is still queued, then joins the thread.
    ~CommandLane();
    CommandLane(const CommandLane &) = delete;
    CommandLane &operator=(const CommandLane &) = delete;

    void post(std::function<void()> work);

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_closing = false;
    std::thread m_thread;
};

}  // namespace vaxo
