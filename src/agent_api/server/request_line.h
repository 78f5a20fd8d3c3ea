#pragma once
// One complete line of the agent protocol, from its bytes to the reply text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_api/protocol/json_rpc.h"

namespace vaxo {
class AgentRuntime;
}

namespace vaxo::agent_api::server {

// Decodes and strips the line, reads it as a request and dispatches it with the current time.
// An unreadable line answers the transport error for agent.protocol.invalid_json; a method
// failure answers the error reply with the request's id, whatever its type. No LF is appended.
// `request_time` replaces the clock (tests); `client_socket` is the socket the line came by (-1:
// none), which a long request watches to stop its work once the client has gone.
std::string serve_request_line(AgentRuntime &runtime, std::string_view line_bytes,
                               std::optional<int64_t> request_time = std::nullopt, int client_socket = -1);

// The transport error reply for `message_key` followed by its LF.
std::string transport_error_line(std::string_view message_key);

}  // namespace vaxo::agent_api::server
