/*
 * Runs each job on a detached thread, waking an idle thread when enough are waiting and starting a
 * new thread otherwise. All bookkeeping sits in Shared under its one mutex. Each worker holds its
 * own shared_ptr to Shared, so Shared outlives the pool while any thread runs. Workers take jobs
 * front first. A worker ends after idle_timeout_ms with nothing queued, or once closing is set and
 * the queue is empty.
 */
#include "shell/blocking_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/thread_names.h"

namespace vaxo {

struct GrowingPool::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    size_t idle = 0;
    size_t threads = 0;
    bool closing = false;
    int idle_timeout_ms = 10'000;
};

namespace {

void worker_loop(std::shared_ptr<GrowingPool::Shared> shared) {
    name_this_thread("vaxo-blocking");
    std::unique_lock lock(shared->mutex);
    for (;;) {
        if (shared->jobs.empty()) {
            ++shared->idle;
            // The predicate makes wait_for return false only when it times out with nothing
            // queued. If closing is set but jobs remain, the thread keeps taking them, so closing
            // drains the queue.
            bool woken = shared->wake.wait_for(lock, std::chrono::milliseconds(shared->idle_timeout_ms),
                                               [&] { return !shared->jobs.empty() || shared->closing; });
            --shared->idle;
            if (!woken || shared->jobs.empty()) {
                --shared->threads;
                return;
            }
        }
        std::function<void()> job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        lock.unlock();
        // A job reports its own failures; nothing may leave it and end the thread.
        try {
            job();
        } catch (...) {
        }
        // Destroys the job's captures before retaking the non-recursive mutex, so a destructor
        // that calls spawn cannot block on it.
        job = nullptr;
        lock.lock();
    }
}

}  // namespace

GrowingPool::GrowingPool(int idle_timeout_ms) : m_shared(std::make_shared<Shared>()) {
    m_shared->idle_timeout_ms = idle_timeout_ms;
}

GrowingPool::~GrowingPool() {
    // Busy threads keep the shared part alive and finish their jobs; idle ones leave now.
    std::lock_guard lock(m_shared->mutex);
    m_shared->closing = true;
    m_shared->wake.notify_all();
}

Status GrowingPool::spawn(std::function<void()> job) {
    std::unique_lock lock(m_shared->mutex);
    m_shared->jobs.push_back(std::move(job));
    // Counts after the push. With 2 idle threads and 2 queued jobs, one thread is woken; with 1
    // idle and 2 queued, a new thread is started.
    if (m_shared->idle >= m_shared->jobs.size()) {
        m_shared->wake.notify_one();
        return {};
    }
    try {
        std::thread(worker_loop, m_shared).detach();
        ++m_shared->threads;
    } catch (const std::system_error &error) {
        // The lock has been held since the push, so the job at the back is the one pushed above.
        // It is removed, then destroyed unlocked, as in the worker.
        std::function<void()> dropped = std::move(m_shared->jobs.back());
        m_shared->jobs.pop_back();
        lock.unlock();
        dropped = nullptr;
        return make_error(std::string("start blocking thread: ") + error.what());
    }
    return {};
}

size_t GrowingPool::thread_count() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->threads;
}

}  // namespace vaxo
