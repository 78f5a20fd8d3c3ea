#pragma once
// Frames a byte stream into lines ended by LF, each at most `limit` bytes with its LF. A line
// that would pass the limit is reported as soon as the passing byte arrives, not when its LF does.
#include <cstddef>
#include <string>
#include <string_view>

#include "agent_api/protocol/json_rpc.h"

namespace vaxo::agent_api::server {

class LineAssembler {
public:
    enum class Outcome { NeedMore, LineComplete, TooLarge };

    explicit LineAssembler(size_t limit = kMaxFrameBytes) : m_limit(limit) {}

    // Takes the unread bytes up to and including the first LF (or all of them) from the front of
    // `unread`. TooLarge leaves the line as it was; nothing more should be fed then.
    Outcome take(std::string_view &unread);

    // The line assembled so far (a complete line ends with its LF, unless the stream ended).
    const std::string &line() const { return m_line; }
    bool empty() const { return m_line.empty(); }
    // Empties the line for the next one, keeping its storage.
    void clear() { m_line.clear(); }

private:
    size_t m_limit;
    std::string m_line;
};

}  // namespace vaxo::agent_api::server
