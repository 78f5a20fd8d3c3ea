#pragma once
// The wire envelope of the agent protocol: the request record read from one line, the envelope
// test against the method table, and the three reply forms (success, error, transport error).
// Every reply is compact JSON with the members of every object in ascending byte order.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "agent_api/protocol/agent_error.h"
#include "core/json.h"
#include "core/result.h"

namespace vaxo {

struct JsonRpcRequest {
    std::string jsonrpc;
    Json id;      // any JSON value; its form is tested by validate_envelope
    std::string method;
    Json params;  // null when absent
    // A number beyond the double range stood in the member: the id then holds its text, and in
    // params it reads as null.
    bool id_out_of_range = false;
    bool params_out_of_range = false;
    std::string id_source_text;  // the id member's own text, kept when it held such a number

    // The first failed envelope test as a fixed snake_case reason: invalid_jsonrpc_version,
    // invalid_request_id, method_not_found, invalid_params, required_param_missing, unknown_param.
    Status validate_envelope() const;
    // The id as the reply writes it: the request's own text for a number beyond the double range
    // (which no JSON value holds), else its compact JSON.
    std::string id_text() const;
};

// Reads the text of one line (already decoded and stripped of trailing white space). Fails for
// anything but one JSON object holding jsonrpc (string), id, method (string) and optionally
// params, each at most once, nested at most kMaxJsonDepth levels, and for a leading byte-order
// mark. A number that no double holds is no failure (see the out-of-range flags). The failure
// text is internal.
Result<JsonRpcRequest> read_request(std::string_view text);

// The same reading with each test in its own pass and the text rewritten where a number is beyond
// the double range. read_request reads a plain line in one pass and leaves the rest to this.
Result<JsonRpcRequest> read_request_in_passes(std::string_view text);

struct JsonRpcResponse {
    std::string jsonrpc = "2.0";
    Json id;
    Json result;
    // When set, the compact text of the result, written instead of `result` (a result that never
    // changes is written once, not for every request).
    std::shared_ptr<const std::string> result_text;

    static JsonRpcResponse make(Json id, Json result) { return JsonRpcResponse{"2.0", std::move(id), std::move(result), nullptr}; }
    static JsonRpcResponse with_result_text(Json id, std::shared_ptr<const std::string> text) {
        return JsonRpcResponse{"2.0", std::move(id), Json(), std::move(text)};
    }
};

// The longest request line, its LF counted: the "max_frame_bytes" an agent is told.
inline constexpr size_t kMaxFrameBytes = 1'048'576;

inline constexpr const char *kInvalidJsonKey = "agent.protocol.invalid_json";
inline constexpr const char *kFrameTooLargeKey = "agent.protocol.frame_too_large";

// {"id":…,"jsonrpc":"2.0","result":…}
std::string success_reply(const JsonRpcResponse &response);
// {"error":{"code":-32000,"data":{"details"?,"error_code","message_key","retryable"},"message":key},
//  "id":…,"jsonrpc":"2.0"}; details that are not valid JSON are left out.
std::string error_reply(const Json &id, const AgentMethodError &error);
// The same with the id written as the given JSON text (JsonRpcRequest::id_text).
std::string error_reply_with_id_text(std::string_view id_text, const AgentMethodError &error);
// The error reply for a line that is no request or too long: null id, protocol_incompatible.
std::string transport_error_reply(std::string_view message_key);

}  // namespace vaxo
