// Fuzz target: one request line from its bytes to its reply. Whatever the bytes, reading and
// testing the envelope must not fail, and the reply must be one line of JSON that echoes the id.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent_api/protocol/json_rpc.h"
#include "agent_api/server/line_text.h"

using namespace vaxo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    auto request = read_request(agent_api::server::line_text(bytes));
    std::string reply;
    if (request.is_error()) {
        reply = transport_error_reply(kInvalidJsonKey);
    } else if (Status envelope = request->validate_envelope(); envelope.is_error()) {
        reply = error_reply(request->id, AgentMethodError::make("protocol_incompatible", "agent.protocol.invalid_request", false)
                                             .with_details(request->params));
    } else {
        reply = success_reply(JsonRpcResponse::make(request->id, request->params));
    }
    if (reply.find('\n') != std::string::npos)
        std::abort();
    // The reply nests the request's values a few levels deeper than the request did.
    if (!json_depth_within(reply, kMaxJsonDepth + 8))
        std::abort();
    Json parsed = Json::parse(reply, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed["jsonrpc"] != "2.0")
        std::abort();
    if (request.ok() && !request->id.is_number_float() && parsed["id"] != request->id)
        std::abort();
    return 0;
}
