#pragma once
// The threads the account service starts and never waits for in normal running (a login's
// callback listener, the session restore). They are kept here so that finished ones are reaped
// and so that a caller can wait for all of them to end.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_threads;
};

}  // namespace vaxo
