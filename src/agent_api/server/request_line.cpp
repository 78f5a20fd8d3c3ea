/*
 * Reads a line as a request through line_text_view and the JSON-RPC reader, then dispatches it and
 * turns the result into reply text.
 */
#include "agent_api/server/request_line.h"

#include "agent_api/methods/agent_runtime.h"
#include "agent_api/server/line_text.h"
#include "core/time.h"

namespace vaxo::agent_api::server {

std::string serve_request_line(AgentRuntime &runtime, std::string_view line_bytes,
                               std::optional<int64_t> request_time, int client_socket) {
    // Holds the decoded bytes when the line is not valid UTF-8, and must stay alive while the view
    // into it is read.
    std::string decoded;
    auto request = read_request(line_text_view(line_bytes, decoded));
    if (request.is_error())
        return transport_error_reply(kInvalidJsonKey);
    auto outcome = runtime.dispatch(*request, request_time ? *request_time : now(), client_socket);
    if (outcome.is_error())
        return error_reply_with_id_text(request->id_text(), outcome.error());
    return success_reply(outcome.value());
}

std::string transport_error_line(std::string_view message_key) { return transport_error_reply(message_key) + "\n"; }

}  // namespace vaxo::agent_api::server
