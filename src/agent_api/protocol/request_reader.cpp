/*
 * Reads one request line into a JsonRpcRequest in a single pass. RequestEvents takes the parser's
 * events: it keeps jsonrpc and method as strings, builds only id and params as JSON values, and
 * refuses anything outside that shape. PlainScanner first walks the simplest JSON itself and feeds
 * the same events. If it or the events refuse, read_plain_request starts over with a fresh request
 * and events and lets Json::sax_parse read the whole text. A request counts only when its object
 * has closed and jsonrpc, id and method were each seen.
 */
#include "agent_api/protocol/request_reader.h"

#include <cstdint>
#include <vector>

#include "agent_api/protocol/json_rpc.h"
#include "core/json_bom.h"

namespace vaxo {

namespace {

// Bit flags, so m_seen records which top-level members appeared: jsonrpc and id seen gives 1|2 =
// 3.
enum Member : unsigned { kNone = 0, kJsonrpc = 1, kId = 2, kMethod = 4, kParams = 8 };

// Any other key gives kNone, which key() refuses, so an unknown member ends this reading.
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

    // params is optional. m_seen = 1|2|4 = 7 completes once the object has closed; 1|4|8 = 13
    // lacks id and does not.
    bool complete() const { return m_closed && (m_seen & (kJsonrpc | kId | kMethod)) == (kJsonrpc | kId | kMethod); }

    bool null() { return value(nullptr); }
    bool boolean(bool b) { return value(b); }
    bool number_integer(number_integer_t n) { return value(n); }
    bool number_unsigned(number_unsigned_t n) { return value(n); }
    bool number_float(number_float_t n, const string_t &) { return value(n); }
    // Only a string under jsonrpc or method at the top level is moved straight into the request.
    // Every other string goes through value(), like any scalar.
    bool string(string_t &s) {
        if (m_depth == 1 && (m_member == kJsonrpc || m_member == kMethod)) {
            (m_member == kJsonrpc ? m_request.jsonrpc : m_request.method) = std::move(s);
            return true;
        }
        return value(std::move(s));
    }
    bool binary(binary_t &) { return false; }

    // Depth 0 means the request object itself: it opens level 1 and makes no JSON value. A second
    // top-level object after the first has closed is refused. Deeper objects become values through
    // open().
    bool start_object(std::size_t) {
        if (m_depth == 0) {
            m_depth = 1;
            return !m_closed;
        }
        return open(Json::object());
    }
    // An array as the whole text is refused, so a batch is never read here.
    bool start_array(std::size_t) { return m_depth != 0 && open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // A repeated top-level key stops the parse: a second "id" finds bit 2 already set in m_seen.
    bool key(string_t &name) {
        if (m_depth == 1) {
            m_member = member_named(name);
            if (m_member == kNone || (m_seen & m_member) != 0)
                return false;
            m_seen |= m_member;
            return true;
        }
        // operator[] returns the existing slot for a repeated key inside id or params, so the
        // later value overwrites the earlier one.
        m_slot = &m_open.back()->get_ref<Json::object_t &>()[std::move(name)];
        return true;
    }

    // Returning false makes sax_parse report failure instead of throwing.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }

private:
    // Where the next value goes: the member itself at the top level, else the open array or the
    // slot of the last key.
    template <typename Value>
    Json *place(Value &&v) {
        // value() and open() let only id and params reach this branch. The returned pointer lets
        // open() remember a new container.
        if (m_depth == 1) {
            Json &target = m_member == kId ? m_request.id : m_request.params;
            target = Json(std::forward<Value>(v));
            return &target;
        }
        Json &container = *m_open.back();
        // Only the innermost container grows. A pointer held in m_open therefore stays valid: it
        // points into an outer container, which gets no new elements until the pointed-to
        // container has been closed and popped.
        if (container.is_array())
            return &container.get_ref<Json::array_t &>().emplace_back(std::forward<Value>(v));
        *m_slot = Json(std::forward<Value>(v));
        return m_slot;
    }

    template <typename Value>
    bool value(Value &&v) {
        // Refuses a bare scalar as the whole text, and any non-string value under jsonrpc or
        // method.
        if (m_depth == 0 || (m_depth == 1 && m_member != kId && m_member != kParams))
            return false;  // not an object, or jsonrpc or method not a string
        place(std::forward<Value>(v));
        return true;
    }

    bool open(Json empty) {
        if (m_depth == 1 && m_member != kId && m_member != kParams)
            return false;
        // The request object counts as the first level, so the deepest container inside id or
        // params sits at level kMaxJsonDepth.
        if (m_depth + 1 > kMaxJsonDepth)
            return false;
        m_open.push_back(place(std::move(empty)));
        ++m_depth;
        return true;
    }

    // Closing level 1 ends the request object. m_closed then makes start_object refuse any further
    // top-level object.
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
    // The value under the last key of the innermost object. It is used only while that object is
    // the innermost one.
    Json *m_slot = nullptr;
};

// Walks text made of the plainest JSON only and gives the parser's events for it: strings of
// printable ASCII without escapes, unsigned integers of at most 19 digits, true, false, null,
// objects and arrays. Anything else, or an event refused, answers false; the parser then reads
// the text from its start.
class PlainScanner {
public:
    PlainScanner(std::string_view text, RequestEvents &events) : m_text(text), m_events(events) {}

    // Exactly one value, with only blanks after it. Trailing bytes send the line to the full
    // parser.
    bool scan() {
        if (!value())
            return false;
        skip_blanks();
        return m_at == m_text.size();
    }

private:
    // A leading '-' reaches none of the cases, so negative numbers are left to the full parser.
    bool value() {
        skip_blanks();
        if (m_at == m_text.size())
            return false;
        char c = m_text[m_at];
        if (c == '{')
            return object();
        if (c == '[')
            return array();
        if (c == '"') {
            std::string text;
            return string(text) && m_events.string(text);
        }
        if (c >= '0' && c <= '9')
            return number();
        // Only the prefix is compared. "truex" passes here, then fails at the next separator check
        // or at scan's end check.
        if (literal("true"))
            return m_events.boolean(true);
        if (literal("false"))
            return m_events.boolean(false);
        if (literal("null"))
            return m_events.null();
        return false;
    }

    bool object() {
        ++m_at;
        // RequestEvents ignores the size argument.
        if (!m_events.start_object(std::size_t(-1)))
            return false;
        skip_blanks();
        if (next_is('}'))
            return m_events.end_object();
        for (;;) {
            skip_blanks();
            std::string name;
            if (!string(name) || !m_events.key(name))
                return false;
            skip_blanks();
            if (!next_is(':') || !value())
                return false;
            skip_blanks();
            if (next_is(','))
                continue;
            return next_is('}') && m_events.end_object();
        }
    }

    bool array() {
        ++m_at;
        if (!m_events.start_array(std::size_t(-1)))
            return false;
        skip_blanks();
        if (next_is(']'))
            return m_events.end_array();
        for (;;) {
            if (!value())
                return false;
            skip_blanks();
            if (next_is(','))
                continue;
            return next_is(']') && m_events.end_array();
        }
    }

    // Takes the bytes up to the next quote. A control byte, a byte of 0x80 or above, or a
    // backslash gives up, so escapes and UTF-8 are read by the full parser.
    bool string(std::string &out) {
        if (!next_is('"'))
            return false;
        size_t start = m_at;
        for (; m_at < m_text.size(); ++m_at) {
            auto c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"') {
                out.assign(m_text.substr(start, m_at - start));
                ++m_at;
                return true;
            }
            if (c < 0x20 || c >= 0x80 || c == '\\')
                return false;
        }
        return false;
    }

    bool number() {
        size_t start = m_at;
        uint64_t n = 0;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
            n = n * 10 + static_cast<uint64_t>(m_text[m_at++] - '0');
        size_t digits = m_at - start;
        // 19 digits stay below 2^64, whose largest value has 20 digits, so n never overflows when
        // it is used. Longer runs may wrap, but they are refused before n is passed on. "0" is
        // accepted, "01" is not.
        if (digits > 19 || (digits > 1 && m_text[start] == '0'))
            return false;
        // "12.5" or "1e3" goes to the full parser, which reports it as a float.
        if (m_at < m_text.size() && (m_text[m_at] == '.' || m_text[m_at] == 'e' || m_text[m_at] == 'E'))
            return false;
        return m_events.number_unsigned(n);
    }

    // substr stops at the end of the text, so a word running past the end simply fails to match.
    bool literal(std::string_view word) {
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    bool next_is(char c) {
        if (m_at == m_text.size() || m_text[m_at] != c)
            return false;
        ++m_at;
        return true;
    }

    void skip_blanks() {
        while (m_at < m_text.size() &&
               (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }

    std::string_view m_text;
    RequestEvents &m_events;
    size_t m_at = 0;
};

}  // namespace

// A NUL byte or a leading byte-order mark answers none, whichever reader would be used.
std::optional<JsonRpcRequest> read_plain_request(std::string_view text) {
    // The parser would skip a byte-order mark silently.
    if (text.find('\0') != std::string_view::npos || without_utf8_bom(text).size() != text.size())
        return std::nullopt;
    {
        JsonRpcRequest request;
        RequestEvents events(request);
        // The scanner's request may hold fields set before it refused. Its scope drops that
        // request.
        if (PlainScanner(text, events).scan() && events.complete())
            return request;
    }
    // Fresh request and events for the full reader. sax_parse is asked for strict reading without
    // comments, so any text after the object fails.
    JsonRpcRequest request;
    RequestEvents events(request);
    // A number beyond the double range is a parse error here.
    if (!Json::sax_parse(text.begin(), text.end(), &events, nlohmann::detail::input_format_t::json, true, false) ||
        !events.complete())
        return std::nullopt;
    return request;
}

}  // namespace vaxo
