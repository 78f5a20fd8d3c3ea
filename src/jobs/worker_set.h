#pragma once
// The job workers of one service: each runs on a thread of its own, and the service can wait for
// all of them to end and join them (tests, and the service's own end). Finished threads are
// joined as new ones start, so none is left unjoined for long.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vaxo {

class WorkerSet {
public:
    WorkerSet() = default;
    WorkerSet(const WorkerSet &) = delete;
    WorkerSet &operator=(const WorkerSet &) = delete;
    ~WorkerSet() { wait_idle(std::chrono::hours(24 * 365)); }

    // Runs body on a new thread; throws std::system_error when no thread can be made.
    void launch(std::function<void()> body) {
        join_finished();
        std::lock_guard lock(m_mutex);
        uint64_t id = m_next_id++;
        ++m_active;
        try {
            m_threads.emplace(id, std::thread([this, id, body = std::move(body)] {
                body();
                {
                    std::lock_guard done(m_mutex);
                    m_finished.push_back(id);
                    --m_active;
                }
                m_changed.notify_all();
            }));
        } catch (...) {
            --m_active;
            throw;
        }
    }

    // Waits until no worker runs (up to the limit), then joins every thread. True when idle.
    bool wait_idle(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        bool idle = m_changed.wait_for(lock, limit, [&] { return m_active == 0; });
        std::vector<std::thread> joinable;
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            bool finished = idle || std::find(m_finished.begin(), m_finished.end(), it->first) != m_finished.end();
            if (finished) {
                joinable.push_back(std::move(it->second));
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
        m_finished.clear();
        lock.unlock();
        for (auto &thread : joinable)
            thread.join();
        return idle;
    }

    size_t running() const {
        std::lock_guard lock(m_mutex);
        return m_active;
    }

private:
    void join_finished() { wait_idle(std::chrono::milliseconds(0)); }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<uint64_t, std::thread> m_threads;
    std::vector<uint64_t> m_finished;
    uint64_t m_next_id = 0;
    size_t m_active = 0;
};

}  // namespace vaxo
