/*
 * Wraps nlohmann::json parsing with extra refusals: text holding a NUL byte, starting with a UTF-8
 * byte-order mark, or nested deeper than the limit fails before the parser runs. parse_json also
 * tracks each open object's keys through a parser callback to reject a key given twice. The rest
 * dumps values with invalid UTF-8 replaced, converts integers to int64_t with a range check, and
 * builds the reader error texts that describe_json_value feeds.
 */
#include "core/json.h"

#include <set>
#include <vector>

#include "core/json_bom.h"

namespace vaxo {

namespace {

struct DuplicateKey {
    std::string key;
};

}  // namespace

bool json_depth_within(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            // With limit 2, "[[1]]" passes and "[[[1]]]" fails at its third opening bracket.
            if (++depth > limit)
                return false;
            break;
        case ']':
        case '}':
            // Unmatched closers stop at zero instead of wrapping; the parser later reports the
            // syntax error.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

std::string json_too_deep_error(size_t limit) {
    return "JSON nesting is deeper than " + std::to_string(limit) + " levels";
}

std::string json_nul_byte_error() { return "JSON text contains a NUL byte"; }

std::string json_bom_error() { return "JSON text begins with a byte-order mark"; }

namespace {
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// substr is clamped, so text shorter than the mark compares unequal.
bool starts_with_bom(std::string_view text) { return text.substr(0, kUtf8Bom.size()) == kUtf8Bom; }
}  // namespace

std::string_view without_utf8_bom(std::string_view text) {
    return starts_with_bom(text) ? text.substr(kUtf8Bom.size()) : text;
}

Result<Json> parse_json(std::string_view text) {
    // The three refusals come before parsing, each with its own error text.
    if (text.find('\0') != std::string_view::npos)
        return make_error(json_nul_byte_error());
    if (starts_with_bom(text))
        return make_error(json_bom_error());
    if (!json_depth_within(text))
        return make_error(json_too_deep_error());
    // Object key sets of the objects being parsed, innermost last.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    // The callback records keys on object start, key and end events and always answers true, so
    // nothing is dropped from the parsed value.
    auto callback = [&](int, Json::parse_event_t event, Json &parsed) -> bool {
        switch (event) {
        case Json::parse_event_t::object_start:
            // A new key set per object: one key in sibling or nested objects is no duplicate.
            open_objects.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        case Json::parse_event_t::key:
            // Only the first duplicate is kept, and parsing still runs to the end.
            if (!open_objects.empty() && !duplicate) {
                const std::string &key = parsed.get_ref<const std::string &>();
                if (!open_objects.back().insert(key).second)
                    duplicate = key;
            }
            break;
        default:
            break;
        }
        return true;
    };
    try {
        // The fourth argument makes syntax errors throw; the fifth turns comment ignoring off, so
        // comments are syntax errors.
        Json value = Json::parse(text.begin(), text.end(), callback, true, false);
        if (duplicate)
            return make_error(duplicate_field_error(*duplicate));
        return value;
    } catch (const Json::parse_error &error) {
        // A duplicate seen before the syntax error is reported instead of it.
        if (duplicate)
            return make_error(duplicate_field_error(*duplicate));
        std::string message = error.what();
        // nlohmann's text starts "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        auto pos = message.find("] ");
        if (pos != std::string::npos)
            message = message.substr(pos + 2);
        return make_error(message);
    } catch (const std::exception &error) {
        return make_error(error.what());
    }
}

std::optional<Json> try_parse_json(std::string_view text) {
    if (text.find('\0') != std::string_view::npos || starts_with_bom(text) || !json_depth_within(text))
        return std::nullopt;
    // With exceptions off, invalid text yields a discarded value instead of throwing.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// Indent -1 writes one line.
std::string dump_compact(const Json &value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_compact(const OrderedJson &value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_pretty(const Json &value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::optional<int64_t> json_as_i64(const Json &value) {
    // Signed integers pass as they are; unsigned ones only up to INT64_MAX, so 2^63 gives none.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        uint64_t v = value.get<uint64_t>();
        if (v <= static_cast<uint64_t>(INT64_MAX))
            return static_cast<int64_t>(v);
    }
    return std::nullopt;
}

std::string describe_json_value(const Json &value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
        // Strings appear quoted and escaped as in the compact dump: the value ab gives string
        // "ab".
        return "string " + dump_compact(value);
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

std::string missing_field_error(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field_error(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// A string "x" where a number is expected gives: invalid type: string "x", expected a number.
std::string invalid_type_error(const Json &value, std::string_view expected) {
    return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string invalid_length_error(size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

}  // namespace vaxo
