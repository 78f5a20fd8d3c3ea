#pragma once
// A test client of the agent socket: newline-delimited JSON over a Unix stream socket, with
// time limits on every wait.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "core/json.h"

namespace vaxo {

class AgentClient {
public:
    AgentClient() = default;
    explicit AgentClient(int fd) : m_fd(fd) {}
    AgentClient(AgentClient &&other) noexcept : m_fd(other.m_fd), m_pending(std::move(other.m_pending)) { other.m_fd = -1; }
    AgentClient(const AgentClient &) = delete;
    AgentClient &operator=(const AgentClient &) = delete;
    ~AgentClient() { close(); }

    bool connect(const std::string &path) {
        close();
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close();
            return false;
        }
        return true;
    }
    int fd() const { return m_fd; }
    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Writes all bytes; false when the peer has gone.
    bool send(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void close_writing() { ::shutdown(m_fd, SHUT_WR); }

    // The next reply line without its LF; none at end of stream or when `timeout_ms` passes.
    std::optional<std::string> read_line(int timeout_ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t newline = m_pending.find('\n');
            if (newline != std::string::npos) {
                std::string line = m_pending.substr(0, newline);
                m_pending.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[65536];
            ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return std::nullopt;
            m_pending.append(buffer, static_cast<size_t>(got));
        }
    }

    // True when the server has closed the connection (end of stream or reset) within the time.
    bool closed_by_server(int timeout_ms = 10000) {
        pollfd ready{m_fd, POLLIN, 0};
        if (!m_pending.empty() || ::poll(&ready, 1, timeout_ms) <= 0)
            return false;
        char byte;
        return ::recv(m_fd, &byte, 1, 0) <= 0;
    }

    // Sends one request line and parses the reply line (null when none came).
    Json request(const std::string &line) {
        if (!send(line + "\n"))
            return Json();
        auto reply = read_line();
        if (!reply)
            return Json();
        return try_parse_json(*reply).value_or(Json());
    }

private:
    int m_fd = -1;
    std::string m_pending;
};

}  // namespace vaxo
