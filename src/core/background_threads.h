#pragma once
// Threads a service starts and never waits for in normal running (the account service's login
// callback listener and session restore, a child reaper's waiters). They are kept here so that
// finished ones are reaped and so that a caller can wait for all of them to end.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"

namespace vaxo {

class BackgroundThreads {
public:
    BackgroundThreads() = default;
    BackgroundThreads(const BackgroundThreads &) = delete;
    BackgroundThreads &operator=(const BackgroundThreads &) = delete;
    // Waits for every thread but the calling one; a thread that is still running here is one
    // that holds no reference to the owner any more, so it is about to end.
    ~BackgroundThreads();

    // Starts `body` on a thread named `name` (cut to 15 bytes); the failure is the system's text.
    Status start(const std::string &name, std::function<void()> body);

    // Waits until every thread started so far has ended.
    void join_all();
    // The same, giving up once `limit` has passed: false when some thread was still running then
    // (it stays owned here and is waited for later).
    bool join_all_within(std::chrono::milliseconds limit);

private:
    struct Entry {
        std::thread thread;
        std::shared_future<void> ended;  // ready once the body and what it held are gone
    };
    static bool has_ended(const Entry &entry);
    // Joins the threads that have ended and drops them from the list.
    void reap_ended();

    Guarded<std::vector<Entry>> m_threads{"background thread list lock poisoned"};
};

}  // namespace vaxo
