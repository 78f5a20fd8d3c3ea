#pragma once
// The heights that windows of a DEM read at the same time may hold, shared by every reader of the
// DEM: however many workers read, their windows together take no more memory than one reader's
// largest window could.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vaxo::engine {

class WindowBudget {
public:
    explicit WindowBudget(std::size_t samples) : m_free(samples), m_total(samples) {}
    WindowBudget(const WindowBudget &) = delete;
    WindowBudget &operator=(const WindowBudget &) = delete;

    // Held while a window is read and sampled. A reader holds one lease at a time, and gives it back
    // before it waits for another, so those waiting hold nothing and the holders always go on.
    class Lease {
    public:
        Lease(WindowBudget &budget, std::size_t samples) : m_budget(budget), m_samples(std::min(samples, budget.m_total)) {
            std::unique_lock lock(m_budget.m_mutex);
            m_budget.m_freed.wait(lock, [&] { return m_budget.m_free >= m_samples; });
            m_budget.m_free -= m_samples;
        }
        ~Lease() {
            {
                std::lock_guard lock(m_budget.m_mutex);
                m_budget.m_free += m_samples;
            }
            m_budget.m_freed.notify_all();
        }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;

    private:
        WindowBudget &m_budget;
        std::size_t m_samples;
    };

private:
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::size_t m_free, m_total;
};

}  // namespace vaxo::engine
