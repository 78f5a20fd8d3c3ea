/*
 * Runs the test host as a child process with empty standard input, standard output on a pipe and
 * standard error in a file, then speaks plain HTTP/1.1 to it on the loopback address. Calls must
 * come in order: start spawns the child, ready_line reads the host's first output line to learn
 * its port and token, and only after that can request and invoke reach the host. Each request
 * opens a fresh connection and reads until the host closes it. stop, stop_within and the
 * destructor end the host, and stdout_after_ready collects what it printed after the ready line
 * once it has been reaped.
 */
#pragma once
// Starts the test host as a child process and talks HTTP to it over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "core/files.h"
#include "core/process.h"
#include "core/utf8.h"

namespace vaxo {

// One parsed answer; status stays 0 and headers and body stay empty when the connection fails or
// no blank line ends the head.
struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

class HostProcess {
public:
    // Starts the host with the current environment; stderr goes to `stderr_path`.
    bool start(const std::string &program, const std::string &stderr_path) {
        // The descriptor stays open in this process for the host's whole life and is closed only
        // by the destructor, so even a failed spawn leaves it to be closed there.
        m_stderr_fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        SpawnOptions options;
        options.program = program;
        options.stdin_spec.mode = StdioMode::Null;
        options.stdout_spec.mode = StdioMode::Pipe;
        options.stderr_spec = {StdioMode::Descriptor, m_stderr_fd};
        auto child = ChildProcess::spawn(options);
        if (child.is_error())
            return false;
        m_child.emplace(child.release_value());
        return true;
    }

    // The ready line, or none when the host ended or stayed silent.
    std::optional<std::string> ready_line(int timeout_ms = 30000) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            // Polls in 100 ms slices so the deadline is checked at least that often while the host
            // prints nothing.
            pollfd fd{m_child->stdout_pipe(), POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0)
                continue;
            char c;
            // Reads one byte at a time so nothing past the newline leaves the pipe, which lets
            // stdout_after_ready see everything printed after the ready line; a read of zero or an
            // error means the host closed its output and no ready line will come.
            ssize_t got = ::read(m_child->stdout_pipe(), &c, 1);
            if (got <= 0)
                return std::nullopt;
            if (c == '\n') {
                std::istringstream words(line);
                std::string listening, url;
                words >> listening >> url >> m_token;
                m_port = std::stoi(url.substr(url.rfind(':') + 1));
                return line;
            }
            line += c;
        }
        return std::nullopt;
    }

    // Blocks until the host ends; a failed wait gives a default ExitStatus.
    ExitStatus wait() { return m_child->wait().value_or(ExitStatus{}); }
    // What the host wrote on standard output after its ready line, read once it has ended.
    std::string stdout_after_ready() {
        std::string rest;
        // Only a reaped host is read, so the loop can run to end of file.
        if (!m_child || !m_child->reaped())
            return rest;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(m_child->stdout_pipe(), buffer, sizeof buffer)) > 0)
            rest.append(buffer, static_cast<size_t>(got));
        return rest;
    }
    void stop() {
        // A host never started or already reaped is left alone; otherwise it gets SIGTERM and a
        // wait that reaps it.
        if (m_child && !m_child->reaped()) {
            ::kill(m_child->pid(), SIGTERM);
            (void)m_child->wait();
        }
    }
    // Like stop, waiting at most `limit`: the exit status, or none when the host was never started
    // or still ran then (it is killed and reaped). A host already ended answers its status again.
    std::optional<ExitStatus> stop_within(std::chrono::milliseconds limit) {
        if (!m_child)
            return std::nullopt;
        // The deadline is fixed before the signal, so the whole call fits within limit.
        auto deadline = std::chrono::steady_clock::now() + limit;
        if (!m_child->reaped())
            ::kill(m_child->pid(), SIGTERM);
        while (!m_child->reaped()) {
            auto ended = m_child->try_wait();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The loop stops when try_wait fails, reports the exit, or no time is left; otherwise
            // it waits on the exit descriptor for the milliseconds still left, e.g. 250 ms left
            // gives a wait of at most 250 ms.
            if (ended.is_error() || *ended || left.count() <= 0)
                break;
            wait_for_exit(m_child->exit_descriptor(), static_cast<int>(left.count()));
        }
        // True both for a host that exited in time and for one that had ended before the call; a
        // host still running past the limit is killed and reaped, so no child outlives the call.
        if (m_child->reaped())
            return m_child->wait().value_or(ExitStatus{});
        (void)m_child->kill();
        (void)m_child->wait();
        return std::nullopt;
    }
    bool started() const { return m_child.has_value(); }
    // Stops the host before closing the file it writes its errors to.
    ~HostProcess() {
        stop();
        if (m_stderr_fd >= 0)
            ::close(m_stderr_fd);
    }

    const std::string &token() const { return m_token; }
    pid_t pid() const { return m_child ? m_child->pid() : -1; }

    HttpReply request(const std::string &method, const std::string &path, const std::string &body = "",
                      bool with_token = true) {
        HttpReply reply;
        // m_port is 0 until ready_line has parsed it.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return reply;
        }
        // Content-Length is always sent, 0 for an empty body, so the host knows where the body
        // ends.
        std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n";
        if (with_token)
            text += "X-Test-Token: " + m_token + "\r\n";
        text += "\r\n" + body;
        (void)!::write(fd, text.data(), text.size());
        std::string data;
        char buffer[65536];
        ssize_t got;
        // Reads until the host closes the connection or a read fails, so a reply is whole only
        // when the host closes after answering.
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
            data.append(buffer, static_cast<size_t>(got));
        ::close(fd);
        size_t head_end = data.find("\r\n\r\n");
        if (head_end == std::string::npos)
            return reply;
        std::istringstream head(data.substr(0, head_end));
        std::string line;
        std::getline(head, line);
        // The status line starts with the 9 characters of HTTP/1.1 and a space, so characters 9 to
        // 11 are the code: HTTP/1.1 400 Bad Request gives 400.
        reply.status = std::stoi(line.substr(9, 3));
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            size_t colon = line.find(':');
            if (colon != std::string::npos)
                reply.headers[ascii_lower(line.substr(0, colon))] = line.substr(colon + 2);
        }
        reply.body = data.substr(head_end + 4);
        return reply;
    }

    HttpReply invoke(const std::string &command, const std::string &args_json) {
        // POSTs the argument text to /__invoke/ followed by the command name, with the token
        // header.
        return request("POST", "/__invoke/" + command, args_json);
    }

private:
    std::optional<ChildProcess> m_child;
    int m_stderr_fd = -1;
    int m_port = 0;
    std::string m_token;
};

}  // namespace vaxo
