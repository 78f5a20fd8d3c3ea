#include "agent_api/server/connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "agent_api/server/request_line.h"

namespace vaxo::agent_api::server {

namespace {

constexpr size_t kReadBuffer = 8192;

void set_read_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);  // a failure is ignored
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

void serve_connection(int fd, const LineServer &serve, const ConnectionSettings &settings) {
    set_read_timeout(fd, settings.first_line_timeout);
    bool first_line = true;
    char buffer[kReadBuffer];
    size_t position = 0, filled = 0;
    bool stream_ended = false;
    LineAssembler line(settings.line_limit);
    std::string reply;

    auto answer = [&]() -> bool {
        if (first_line) {
            set_read_timeout(fd, settings.idle_timeout);
            first_line = false;
        }
        reply = serve(line.line());
        reply += '\n';
        line.clear();
        return write_all(fd, reply);
    };

    for (;;) {
        if (position == filled) {
            if (stream_ended)
                return;
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return;  // a failed read, the time-out included, ends the connection silently
            }
            if (got == 0) {
                if (line.empty())
                    return;
                // The last line is served as if its LF had come; the stream then ends.
                stream_ended = true;
                if (!answer())
                    return;
                continue;
            }
            position = 0;
            filled = static_cast<size_t>(got);
        }
        std::string_view unread(buffer + position, filled - position);
        auto outcome = line.take(unread);
        position = filled - unread.size();
        if (outcome == LineAssembler::Outcome::TooLarge) {
            (void)write_all(fd, transport_error_line(kFrameTooLargeKey));
            return;
        }
        if (outcome == LineAssembler::Outcome::LineComplete && !answer())
            return;
    }
}

void handle_stream(int fd, const std::shared_ptr<AgentRuntime> &runtime, const ConnectionSettings &settings) {
    AgentRuntime &served = *runtime;
    serve_connection(fd, [&served](std::string_view line) { return serve_request_line(served, line); }, settings);
}

}  // namespace vaxo::agent_api::server
