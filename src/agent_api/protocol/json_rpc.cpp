#include "agent_api/protocol/json_rpc.h"

#include "agent_api/protocol/method_table.h"
#include "agent_api/protocol/number_range.h"
#include "agent_api/protocol/request_reader.h"
#include "core/json_bom.h"

namespace vaxo {

namespace {

constexpr size_t kMaxIdCharacters = 128;

// Unicode scalar values of valid UTF-8 text: every byte that does not continue a sequence.
size_t scalar_count(std::string_view text) {
    size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

bool valid_request_id(const Json &id) {
    // A plain non-negative integer is read as unsigned; "-0", fractions, exponents and integers
    // beyond 64 bits are read as other kinds.
    if (id.is_number_unsigned())
        return true;
    if (id.is_string()) {
        size_t characters = scalar_count(id.get_ref<const std::string &>());
        return characters >= 1 && characters <= kMaxIdCharacters;
    }
    return false;
}

}  // namespace

Status JsonRpcRequest::validate_envelope() const {
    if (jsonrpc != "2.0")
        return make_error("invalid_jsonrpc_version");
    if (id_out_of_range || !valid_request_id(id))
        return make_error("invalid_request_id");
    const MethodSpec *spec = find_method(method);
    if (!spec)
        return make_error("method_not_found");
    if (!params.is_object() || params_out_of_range)
        return make_error("invalid_params");
    for (std::string_view name : spec->required)
        if (!params.contains(name))
            return make_error("required_param_missing");
    for (const auto &[key, value] : params.items()) {
        bool listed = false;
        for (std::string_view name : spec->required)
            listed = listed || name == key;
        for (std::string_view name : spec->optional)
            listed = listed || name == key;
        if (!listed)
            return make_error("unknown_param");
    }
    return {};
}

std::string JsonRpcRequest::id_text() const {
    if (id_out_of_range && !id_source_text.empty())
        return id_source_text;
    return dump_compact(id);
}

Result<JsonRpcRequest> read_request(std::string_view text) {
    // Nearly every line is a plain request, read in one pass; the rest take the full reader.
    if (auto plain = read_plain_request(text))
        return std::move(*plain);
    return read_request_in_passes(text);
}

Result<JsonRpcRequest> read_request_in_passes(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return make_error(json_nul_byte_error());
    if (!json_depth_within(text))
        return make_error(json_too_deep_error());
    if (without_utf8_bom(text).size() != text.size())
        return make_error(json_bom_error());
    // The parser refuses a number no double holds; such a number only makes its member unreadable.
    OutOfRangeRewrite readable = rewrite_out_of_range_numbers(text, "id");
    text = readable.text;
    // Only the request object's own members must be unique; inside params the last one counts.
    // Each of the four names marks one bit; any other name refuses the line anyway.
    unsigned seen = 0;
    bool refused_member = false;
    auto callback = [&](int depth, Json::parse_event_t event, Json &parsed) -> bool {
        if (event != Json::parse_event_t::key || depth != 1)
            return true;
        const std::string &key = parsed.get_ref<const std::string &>();
        unsigned bit = key == "jsonrpc" ? 1u : key == "id" ? 2u : key == "method" ? 4u : key == "params" ? 8u : 0u;
        if (bit == 0 || (seen & bit) != 0)
            refused_member = true;
        seen |= bit;
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), callback, false, false);
    if (value.is_discarded())
        return make_error("not one JSON value");
    if (!value.is_object())
        return make_error("not a JSON object");
    if (refused_member)
        return make_error("a member is unknown or given twice");
    auto jsonrpc = value.find("jsonrpc");
    auto id = value.find("id");
    auto method = value.find("method");
    if (jsonrpc == value.end() || !jsonrpc->is_string())
        return make_error("jsonrpc is missing or not a string");
    if (id == value.end())
        return make_error("id is missing");
    if (method == value.end() || !method->is_string())
        return make_error("method is missing or not a string");
    JsonRpcRequest request;
    request.jsonrpc = jsonrpc->get<std::string>();
    request.method = method->get<std::string>();
    request.id = std::move(*id);
    if (auto params = value.find("params"); params != value.end())
        request.params = std::move(*params);
    request.id_out_of_range = readable.members.count("id") > 0;
    if (request.id_out_of_range)
        request.id_source_text = std::move(readable.kept_member_text);
    request.params_out_of_range = readable.members.count("params") > 0;
    return request;
}

std::string success_reply(const JsonRpcResponse &response) {
    // Written member by member (already in key order) so a large result is not copied first.
    std::string id = dump_compact(response.id);
    std::string jsonrpc = response.jsonrpc == "2.0" ? "\"2.0\"" : dump_compact(Json(response.jsonrpc));
    std::string result = response.result_text ? std::string() : dump_compact(response.result);
    const std::string &result_text = response.result_text ? *response.result_text : result;
    std::string text;
    // Room for the line feed the transport appends.
    text.reserve(id.size() + jsonrpc.size() + result_text.size() + 32);
    text += "{\"id\":";
    text += id;
    text += ",\"jsonrpc\":";
    text += jsonrpc;
    text += ",\"result\":";
    text += result_text;
    text += '}';
    return text;
}

std::string error_reply(const Json &id, const AgentMethodError &error) {
    return error_reply_with_id_text(dump_compact(id), error);
}

std::string error_reply_with_id_text(std::string_view id_text, const AgentMethodError &error) {
    Json data{{"error_code", error.code}, {"message_key", error.message_key}, {"retryable", error.retryable}};
    if (error.details) {
        if (auto details = try_parse_json(*error.details))
            data["details"] = std::move(*details);
    }
    Json member{{"code", -32000}, {"data", std::move(data)}, {"message", error.message_key}};
    // The members in key order: error, id, jsonrpc.
    std::string text = "{\"error\":";
    text += dump_compact(member);
    text += ",\"id\":";
    text += id_text;
    text += ",\"jsonrpc\":\"2.0\"}";
    return text;
}

std::string transport_error_reply(std::string_view message_key) {
    return error_reply(nullptr, AgentMethodError::make("protocol_incompatible", std::string(message_key), false));
}

}  // namespace vaxo
