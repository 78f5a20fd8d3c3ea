#pragma once
// Holds a database's write lock from another process for as long as the object (or until
// release()), the way a second application instance or a backup tool would.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/process.h"

namespace vaxo {

class WriteLockHolder {
public:
    // Starts the holder (HOLD_WRITE_LOCK_PATH) and waits until it reports the lock held.
    bool hold(const std::string &database_path, int timeout_ms = 20000) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        SpawnOptions options;
        options.program = HOLD_WRITE_LOCK_PATH;
        options.args = {database_path};
        options.stdin_spec = {StdioMode::Descriptor, fds[0]};
        options.stdout_spec.mode = StdioMode::Pipe;
        auto child = ChildProcess::spawn(options);
        close(fds[0]);
        m_input = fds[1];
        if (child.is_error())
            return false;
        m_child.emplace(child.release_value());
        std::string seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (seen.find("held\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{m_child->stdout_pipe(), POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0)
                continue;
            char buffer[64];
            ssize_t got = read(m_child->stdout_pipe(), buffer, sizeof buffer);
            if (got <= 0)
                return false;
            seen.append(buffer, static_cast<size_t>(got));
        }
        return seen.find("held\n") != std::string::npos;
    }

    // Ends the holder (closing its input lets it roll back) and waits for it.
    void release() {
        if (m_input >= 0) {
            close(m_input);
            m_input = -1;
        }
        if (m_child && !m_child->reaped())
            (void)m_child->wait();
    }

    ~WriteLockHolder() { release(); }

private:
    std::optional<ChildProcess> m_child;
    int m_input = -1;
};

}  // namespace vaxo
