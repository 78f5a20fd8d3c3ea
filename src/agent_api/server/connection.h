#pragma once
// Serving one connection: lines framed by LF, exactly one reply line for every line read, in
// order. Transport errors (a line over the limit) are answered here; every complete line goes to
// the line server, whose reply text is written followed by one LF.
#include <chrono>
#include <cstddef>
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
    std::chrono::milliseconds first_line_timeout{30'000};  // until the first line is complete
    std::chrono::milliseconds idle_timeout{600'000};       // from then on
    size_t line_limit = kLineLimit;                        // the LF counted
};

// Turns one complete line (its bytes, LF included when it came) into one reply (without LF).
using LineServer = std::function<std::string(std::string_view line)>;

// Serves the stream socket `fd` until the peer ends it, a read fails or times out, a reply
// cannot be written, or a line passes the limit. Does not close `fd`.
void serve_connection(int fd, const LineServer &serve, const ConnectionSettings &settings = {});

// The agent protocol over `fd`: each line is read as a request and dispatched to the runtime.
void handle_stream(int fd, const std::shared_ptr<AgentRuntime> &runtime, const ConnectionSettings &settings = {});

// Writes all bytes; a peer that has gone answers false (never a broken-pipe signal).
bool write_all(int fd, std::string_view bytes);

}  // namespace vaxo::agent_api::server
