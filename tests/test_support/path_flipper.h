#pragma once
// Another local user at work: a thread that keeps exchanging two entries of one folder (a folder
// and a link beside it) with renameat2(RENAME_EXCHANGE), each way round for its own while, until it
// is stopped.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace vaxo {

class PathFlipper {
public:
    // `swapped_for`: how long `a` and `b` stay exchanged; `back_for`: how long they stay as they were.
    PathFlipper(std::string a, std::string b, std::chrono::microseconds swapped_for, std::chrono::microseconds back_for)
        : m_a(std::move(a)), m_b(std::move(b)) {
        m_thread = std::thread([this, swapped_for, back_for] {
            while (!m_stop) {
                if (renameat2(AT_FDCWD, m_a.c_str(), AT_FDCWD, m_b.c_str(), RENAME_EXCHANGE) == 0)
                    m_swapped = !m_swapped;
                std::this_thread::sleep_for(m_swapped ? swapped_for : back_for);
            }
        });
    }
    ~PathFlipper() { stop(); }
    PathFlipper(const PathFlipper &) = delete;
    PathFlipper &operator=(const PathFlipper &) = delete;

    // Stops, waits for the thread, and leaves both entries as they were at the start.
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_swapped && renameat2(AT_FDCWD, m_a.c_str(), AT_FDCWD, m_b.c_str(), RENAME_EXCHANGE) == 0)
            m_swapped = false;
    }

private:
    std::string m_a, m_b;
    std::atomic<bool> m_stop{false};
    bool m_swapped = false;  // only the thread changes it while it runs
    std::thread m_thread;
};

}  // namespace vaxo
