#pragma once
// Serving one connection: lines framed by LF, exactly one reply line for every line read, in
// order. Transport errors (a line over the limit) are answered here; every complete line goes to
// the line server, whose reply text is written followed by one LF.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent_api/server/line_assembler.h"

namespace vaxo {
class AgentRuntime;
}

namespace vaxo::agent_api::server {

struct ConnectionSettings {
    std::chrono::milliseconds first_line_timeout{30'000};  // from the connection until its first line is whole
    std::chrono::milliseconds idle_timeout{600'000};       // later, from a reply until the next line begins
    size_t line_limit = kMaxFrameBytes;                    // the LF counted
    std::chrono::milliseconds line_timeout{30'000};        // later, from a line's first byte until its LF
    // A reply ends its connection only when its peer takes none of it for this long: a slow
    // reader that keeps reading gets the whole of a long reply.
    std::chrono::milliseconds reply_timeout{30'000};
    // A reply whose peer has taken none of it for this long may lose its slot to a new connection
    // when every slot is taken; one whose peer keeps reading never does.
    std::chrono::milliseconds stall_limit{5'000};
};

// What the server sees of a connection: whether it is reading (since `reading_since`: idle, taking
// a line in, or with the end of its last reply still unread by its peer), serving one of its own
// requests, or waiting for its peer to take a reply (blocked). `progress_at` is when its peer was
// last seen taking bytes of a reply. When every slot is taken the server reclaims the one idle
// longest, else the one whose reply has stalled longest (no progress for the stall limit); one
// whose peer is taking its reply, the last of it included, is never reclaimed. A reading one
// answers one error line and ends; a blocked one ends at once.
struct ConnectionWatch {
    enum Phase : int { Reading = 0, Serving = 1, Reclaimed = 2, Blocked = 3 };
    std::atomic<int> phase{Reading};
    std::atomic<int64_t> reading_since{0};  // steady clock, nanoseconds
    std::atomic<int64_t> progress_at{0};    // steady clock, nanoseconds
    std::atomic<int64_t> unread{0};         // what the server last saw of its reply left in the socket
};

inline constexpr const char *kServerBusyKey = "agent.protocol.server_busy";
inline constexpr const char *kConnectionReclaimedKey = "agent.protocol.connection_reclaimed";

// The line a connection is sent before it is closed for want of a slot (retryable).
std::string busy_error_line(std::string_view message_key);

// Turns one complete line (its bytes, LF included when it came) into one reply (without LF).
using LineServer = std::function<std::string(std::string_view line)>;

// Serves the stream socket `fd` until the peer ends it, a read fails, a time limit passes, a
// reply cannot be written (within its own time limit), a line passes the limit, or the server
// reclaims it through `watch`. Does not close `fd`.
void serve_connection(int fd, const LineServer &serve, const ConnectionSettings &settings = {},
                      ConnectionWatch *watch = nullptr);

// The agent protocol over `fd`: each line is read as a request and dispatched to the runtime, which
// is handed `fd` as the request's client socket.
void handle_stream(int fd, const std::shared_ptr<AgentRuntime> &runtime, const ConnectionSettings &settings = {},
                   ConnectionWatch *watch = nullptr);

int64_t steady_nanoseconds();

// Writes all bytes; a peer that has gone answers false (never a broken-pipe signal).
bool write_all(int fd, std::string_view bytes);

// Writes all bytes while the peer takes them; false when the peer has gone, takes none of them
// for `reply_timeout`, or the server reclaims the connection while the write waits for the peer to
// read (the watch is then Blocked, its progress noted at least every eighth of the shorter limit).
bool write_reply(int fd, std::string_view bytes, const ConnectionSettings &settings, ConnectionWatch *watch);

}  // namespace vaxo::agent_api::server
