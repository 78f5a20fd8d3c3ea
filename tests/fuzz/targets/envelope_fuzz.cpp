// Fuzz target: one request line from its bytes to its reply. Whatever the bytes, reading and
// testing the envelope must not fail, and the reply must be one line of JSON that echoes the id.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent_api/protocol/json_rpc.h"
#include "agent_api/protocol/request_reader.h"
#include "agent_api/server/line_text.h"

using namespace vaxo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    std::string text = agent_api::server::line_text(bytes);
    auto request = read_request(text);
    // The one-pass reader answers only what the full reader answers, and the same.
    if (auto plain = read_plain_request(text)) {
        auto full = read_request_in_passes(text);
        if (!full.ok() || full->jsonrpc != plain->jsonrpc || full->method != plain->method ||
            full->id.dump() != plain->id.dump() || full->params.dump() != plain->params.dump() ||
            full->id_out_of_range || full->params_out_of_range)
            std::abort();
    }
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
