#include "agent_api/protocol/request_reader.h"

#include <vector>

#include "agent_api/protocol/json_rpc.h"

namespace vaxo {

namespace {

enum Member : unsigned { kNone = 0, kJsonrpc = 1, kId = 2, kMethod = 4, kParams = 8 };

Member member_named(const std::string &key) {
    if (key == "jsonrpc")
        return kJsonrpc;
    if (key == "id")
        return kId;
    if (key == "method")
        return kMethod;
    if (key == "params")
        return kParams;
    return kNone;
}

// Parser events in, the request out. Returning false stops the parse: the line is then left to
// the full reader.
class RequestEvents {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit RequestEvents(JsonRpcRequest &request) : m_request(request) {}

    bool complete() const { return m_closed && (m_seen & (kJsonrpc | kId | kMethod)) == (kJsonrpc | kId | kMethod); }

    bool null() { return value(nullptr); }
    bool boolean(bool b) { return value(b); }
    bool number_integer(number_integer_t n) { return value(n); }
    bool number_unsigned(number_unsigned_t n) { return value(n); }
    bool number_float(number_float_t n, const string_t &) { return value(n); }
    bool string(string_t &s) {
        if (m_depth == 1 && (m_member == kJsonrpc || m_member == kMethod)) {
            (m_member == kJsonrpc ? m_request.jsonrpc : m_request.method) = std::move(s);
            return true;
        }
        return value(std::move(s));
    }
    bool binary(binary_t &) { return false; }

    bool start_object(std::size_t) {
        if (m_depth == 0) {
            m_depth = 1;
            return !m_closed;
        }
        return open(Json::object());
    }
    bool start_array(std::size_t) { return m_depth != 0 && open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t &name) {
        if (m_depth == 1) {
            m_member = member_named(name);
            if (m_member == kNone || (m_seen & m_member) != 0)
                return false;
            m_seen |= m_member;
            return true;
        }
        m_slot = &m_open.back()->get_ref<Json::object_t &>()[std::move(name)];
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }

private:
    // Where the next value goes: the member itself at the top level, else the open array or the
    // slot of the last key.
    template <typename Value>
    Json *place(Value &&v) {
        if (m_depth == 1) {
            Json &target = m_member == kId ? m_request.id : m_request.params;
            target = Json(std::forward<Value>(v));
            return &target;
        }
        Json &container = *m_open.back();
        if (container.is_array())
            return &container.get_ref<Json::array_t &>().emplace_back(std::forward<Value>(v));
        *m_slot = Json(std::forward<Value>(v));
        return m_slot;
    }

    template <typename Value>
    bool value(Value &&v) {
        if (m_depth == 0 || (m_depth == 1 && m_member != kId && m_member != kParams))
            return false;  // not an object, or jsonrpc or method not a string
        place(std::forward<Value>(v));
        return true;
    }

    bool open(Json empty) {
        if (m_depth == 1 && m_member != kId && m_member != kParams)
            return false;
        if (m_depth + 1 > kMaxJsonDepth)
            return false;
        m_open.push_back(place(std::move(empty)));
        ++m_depth;
        return true;
    }

    bool close() {
        if (m_depth == 1) {
            m_depth = 0;
            m_closed = true;
            return true;
        }
        m_open.pop_back();
        --m_depth;
        return true;
    }

    JsonRpcRequest &m_request;
    size_t m_depth = 0;
    bool m_closed = false;
    unsigned m_seen = 0;
    Member m_member = kNone;
    std::vector<Json *> m_open;  // the containers being filled inside id or params, innermost last
    Json *m_slot = nullptr;
};

}  // namespace

std::optional<JsonRpcRequest> read_plain_request(std::string_view text) {
    JsonRpcRequest request;
    RequestEvents events(request);
    // A number beyond the double range is a parse error here.
    if (!Json::sax_parse(text.begin(), text.end(), &events, nlohmann::detail::input_format_t::json, true, false) ||
        !events.complete())
        return std::nullopt;
    return request;
}

}  // namespace vaxo
