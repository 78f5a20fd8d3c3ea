#include "agent_api/server/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "agent_api/protocol/json_rpc.h"
#include "agent_api/server/line_text.h"
#include "agent_api/server/request_line.h"

namespace vaxo::agent_api::server {

namespace {

constexpr size_t kReadBuffer = 8192;

using Clock = std::chrono::steady_clock;

// Reads with the time left as the socket's receive time-out, so a busy connection makes one
// system call per line instead of a wait and a read. The time-out is set again only when the one
// set could run past the deadline or is far shorter than the time left: the kernel may end a long
// time-out up to an eighth late, so eight ninths of the time left is set. A socket that does not
// block (or takes no time-out) is waited for with poll instead.
class TimedReceiver {
public:
    explicit TimedReceiver(int fd) : m_fd(fd) {}

    // The bytes read (0 at the end of the stream, -1 on a failure), or none once `deadline` has
    // passed.
    std::optional<ssize_t> receive(char *buffer, size_t size, Clock::time_point deadline) {
        for (;;) {
            auto started = Clock::now();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - started).count();
            if (left <= 0)
                return std::nullopt;
            if (m_polling) {
                pollfd ready{m_fd, POLLIN, 0};
                int got = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
                if (got == 0 || (got < 0 && errno == EINTR))
                    continue;
                ssize_t read = ::recv(m_fd, buffer, size, MSG_DONTWAIT);
                if (read < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                    continue;
                return read;
            }
            int64_t wanted = std::max<int64_t>(1, left - left / 9);
            if (m_armed_ms <= 0 || m_armed_ms > wanted + kSlackMs || m_armed_ms < left / 3) {
                timeval timeout{static_cast<time_t>(wanted / 1000), static_cast<suseconds_t>((wanted % 1000) * 1000)};
                if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
                    m_polling = true;
                    continue;
                }
                m_armed_ms = wanted;
            }
            ssize_t read = ::recv(m_fd, buffer, size, 0);
            if (read >= 0)
                return read;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
            // Back well before its time-out: the socket does not block.
            if (Clock::now() - started < std::chrono::milliseconds(m_armed_ms / 2))
                m_polling = true;
        }
    }

private:
    static constexpr int64_t kSlackMs = 5;

    int m_fd;
    int64_t m_armed_ms = 0;
    bool m_polling = false;
};

}  // namespace

int64_t steady_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string busy_error_line(std::string_view message_key) {
    return error_reply(nullptr, AgentMethodError::make("server_busy", std::string(message_key), true)) + "\n";
}

namespace {

// The answer of a connection that the server reclaimed, to the line it had read (the request's
// id when the line reads as a request, else null).
std::string reclaimed_reply(std::string_view line_bytes) {
    std::string decoded;
    auto request = read_request(line_text_view(line_bytes, decoded));
    return error_reply_with_id_text(request.ok() ? request->id_text() : std::string("null"),
                                    AgentMethodError::make("server_busy", kConnectionReclaimedKey, true));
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

bool write_reply(int fd, std::string_view bytes, const ConnectionSettings &settings, ConnectionWatch *watch) {
    using std::chrono::milliseconds;
    bool blocked = false;
    Clock::time_point last_taken;  // read from the clock only once the peer lets the write wait
    auto note_taken = [&] {
        last_taken = Clock::now();
        if (watch)
            watch->progress_at.store(
                std::chrono::duration_cast<std::chrono::nanoseconds>(last_taken.time_since_epoch()).count());
    };
    while (!bytes.empty()) {
        // Never blocks: a peer that stops reading is waited for only until it has taken nothing
        // for the reply's limit.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
            if (blocked)
                note_taken();
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        if (!blocked) {
            note_taken();
            if (watch) {
                int serving = ConnectionWatch::Serving;
                if (!watch->phase.compare_exchange_strong(serving, ConnectionWatch::Blocked))
                    return false;
            }
            blocked = true;
        }
        auto left = std::chrono::duration_cast<milliseconds>(last_taken + settings.reply_timeout - Clock::now());
        if (left.count() <= 0)
            return false;
        // The wait for room wakes only once much of the socket's buffer is free: a slow reader
        // frees a little at a time, so the write also looks again this often, and notes what
        // was taken. A reclaim shuts the socket down, which wakes the wait and fails the next
        // send.
        const milliseconds look =
            std::clamp(std::min(settings.reply_timeout, settings.stall_limit) / 8, milliseconds(5), milliseconds(250));
        pollfd writable{fd, POLLOUT, 0};
        (void)::poll(&writable, 1, static_cast<int>(std::min(left, look).count()));
    }
    if (blocked && watch) {
        int waiting = ConnectionWatch::Blocked;
        if (!watch->phase.compare_exchange_strong(waiting, ConnectionWatch::Serving))
            return false;  // reclaimed as the last bytes went
    }
    return true;
}

void serve_connection(int fd, const LineServer &serve, const ConnectionSettings &settings, ConnectionWatch *watch) {
    // A time limit covers a whole line, not each read: a peer dripping a byte at a time cannot
    // hold its slot longer than one line's limit.
    Clock::time_point deadline = Clock::now() + settings.first_line_timeout;
    bool first_line = true;
    char buffer[kReadBuffer];
    size_t position = 0, filled = 0;
    bool stream_ended = false;
    LineAssembler line(settings.line_limit);
    TimedReceiver receiver(fd);
    std::string reply;

    auto reclaimed = [&] { return watch && watch->phase.load() == ConnectionWatch::Reclaimed; };
    // A reclaimed connection is told so once, without waiting for a peer that does not read.
    auto tell_reclaimed = [&](std::string_view line_bytes) {
        std::string told = reclaimed_reply(line_bytes) + "\n";
        (void)::send(fd, told.data(), told.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    auto answer = [&]() -> bool {
        if (watch) {
            int reading = ConnectionWatch::Reading;
            if (!watch->phase.compare_exchange_strong(reading, ConnectionWatch::Serving)) {
                // Reclaimed by the server just before: the line read is still answered.
                tell_reclaimed(line.line());
                return false;
            }
        }
        first_line = false;
        reply = serve(line.line());
        reply += '\n';
        line.clear();
        bool written = write_reply(fd, reply, settings, watch);
        deadline = Clock::now() + settings.idle_timeout;
        if (watch) {
            watch->reading_since.store(steady_nanoseconds());
            int serving = ConnectionWatch::Serving;
            if (!watch->phase.compare_exchange_strong(serving, ConnectionWatch::Reading))
                return false;
        }
        return written;
    };

    for (;;) {
        if (position == filled) {
            if (stream_ended)
                return;
            auto received = receiver.receive(buffer, sizeof buffer, deadline);
            if (!received || *received < 0) {
                if (reclaimed())
                    tell_reclaimed(line.line());
                return;  // a passed time limit or a failed read ends the connection silently
            }
            ssize_t got = *received;
            if (got == 0) {
                if (line.empty()) {
                    if (reclaimed())
                        tell_reclaimed({});
                    return;
                }
                // The last line is served as if its LF had come; the stream then ends.
                stream_ended = true;
                if (!answer())
                    return;
                continue;
            }
            position = 0;
            filled = static_cast<size_t>(got);
            if (!first_line && line.empty())
                deadline = Clock::now() + settings.line_timeout;  // a new line has begun
        }
        std::string_view unread(buffer + position, filled - position);
        auto outcome = line.take(unread);
        position = filled - unread.size();
        if (outcome == LineAssembler::Outcome::TooLarge) {
            (void)write_reply(fd, transport_error_line(kFrameTooLargeKey), settings, nullptr);
            return;
        }
        if (outcome == LineAssembler::Outcome::LineComplete) {
            if (!answer())
                return;
            // Bytes already read belong to the next line, which begins now.
            if (position < filled)
                deadline = Clock::now() + settings.line_timeout;
        }
    }
}

void handle_stream(int fd, const std::shared_ptr<AgentRuntime> &runtime, const ConnectionSettings &settings,
                   ConnectionWatch *watch) {
    AgentRuntime &served = *runtime;
    serve_connection(
        fd, [&served, fd](std::string_view line) { return serve_request_line(served, line, std::nullopt, fd); }, settings,
        watch);
}

}  // namespace vaxo::agent_api::server
