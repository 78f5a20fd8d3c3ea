/*
 * Finds number tokens that no double can hold and rewrites them so the JSON parser accepts the
 * text. One scan skips over strings, counts nesting depth and notes which top-level member each
 * such number sits in. It replaces the number with null, or, in the member named keep_as_text,
 * with the number's text as a JSON string, and it keeps that member's original value text. It is a
 * lexical scan, not a parser: malformed text passes through for the parser to refuse.
 */
#include "agent_api/protocol/number_range.h"

#include "core/json.h"

namespace vaxo {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Signs, points and exponent letters count, so the token covers the whole number before its
// grammar is checked.
bool is_number_char(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_token(std::string_view token) {
    size_t i = 0;
    auto digits = [&] {
        size_t start = i;
        while (i < token.size() && is_digit(token[i]))
            ++i;
        return i > start;
    };
    if (i < token.size() && token[i] == '-')
        ++i;
    // A leading zero takes no more digits: "012" stops after the "0" and fails the final end
    // check.
    if (i < token.size() && token[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (!digits())
            return false;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == token.size();
}

bool beyond_double_range(std::string_view token) {
    // Without an exponent only 309 or more digits exceed the largest double.
    bool exponent = token.find_first_of("eE") != std::string_view::npos;
    // The largest double is about 1.8e308, which has 309 digits; so a 308-digit integer returns
    // here, while "1e400" goes on because it has an exponent.
    if (!exponent && token.size() < 309)
        return false;
    // A run such as "1-2" is no number and is left for the parser to refuse.
    if (!is_number_token(token))
        return false;
    // The parser refuses a well-formed number only when it overflows.
    return Json::parse(token.begin(), token.end(), nullptr, false).is_discarded();
}

// The end of the string that starts with the quotation mark at `at` (one past its closing mark,
// or the text's end when it is not closed).
size_t string_end(std::string_view text, size_t at) {
    // A backslash skips the next byte, so an escaped quotation mark does not end the string.
    size_t i = at + 1;
    while (i < text.size() && text[i] != '"')
        i += text[i] == '\\' ? 2 : 1;
    return i < text.size() ? i + 1 : text.size();
}

}  // namespace

OutOfRangeRewrite rewrite_out_of_range_numbers(std::string_view text, std::string_view keep_as_text) {
    OutOfRangeRewrite out;
    size_t depth = 0;
    // Set on entering the top-level object and after each top-level comma; cleared once a key is
    // read.
    bool expect_key = false;  // the next string at depth 1 names a top-level member
    std::string member;
    size_t copied = 0;
    size_t value_start = std::string::npos;  // where the current top-level member's value begins
    bool kept_held_one = false;
    // Ends the current top-level member's value at `end`.
    auto end_value = [&](size_t end) {
        // Only the first such value is kept, and only when it held at least one replaced number.
        if (kept_held_one && member == keep_as_text && value_start != std::string::npos && out.kept_member_text.empty()) {
            std::string_view value = text.substr(value_start, end - value_start);
            // Trims the white space between the value and the following comma or closing bracket.
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
                value.remove_suffix(1);
            out.kept_member_text = value;
        }
        value_start = std::string::npos;
        kept_held_one = false;
    };
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '"') {
            size_t end = string_end(text, i);
            if (depth == 1 && expect_key) {
                // The key is decoded by the JSON parser so escapes compare correctly; an
                // undecodable key gives an empty name.
                auto key = Json::parse(text.begin() + i, text.begin() + end, nullptr, false);
                member = key.is_string() ? key.get<std::string>() : std::string();
                expect_key = false;
            }
            i = end;
            continue;
        }
        // Strings are skipped whole above, so digits inside them never start a token.
        if (c == '-' || is_digit(c)) {
            size_t end = i;
            while (end < text.size() && is_number_char(text[end]))
                ++end;
            std::string_view token = text.substr(i, end - i);
            if (beyond_double_range(token)) {
                // A number at depth 0 (the text is a bare number) is recorded under the empty
                // name.
                std::string where = depth >= 1 ? member : std::string();
                out.text.append(text.substr(copied, i - copied));
                // For example, {"id":[1e400, 2],"params":{"x":1e999}} becomes {"id":["1e400",
                // 2],"params":{"x":null}}, members holds "id" and "params", and the kept text is
                // "[1e400, 2]".
                out.text += where == keep_as_text ? dump_compact(Json(std::string(token))) : "null";
                copied = end;
                out.members.insert(where);
                kept_held_one = kept_held_one || where == keep_as_text;
            }
            i = end;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
            // Only an object at depth 1 has keys to name members; an array there does not.
            expect_key = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            // The closing bracket of the top-level value also ends its last member.
            if (depth == 1)
                end_value(i);
            if (depth > 0)
                --depth;
        } else if (c == ',' && depth == 1) {
            end_value(i);
            expect_key = true;
        } else if (c == ':' && depth == 1) {
            size_t start = i + 1;
            while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' || text[start] == '\n'))
                ++start;
            // The value starts at its first non-blank byte after the colon.
            value_start = start;
        }
        ++i;
    }
    // Nothing was replaced, so the whole text is copied unchanged.
    if (copied == 0)
        out.text = text;
    else
        out.text.append(text.substr(copied));
    return out;
}

}  // namespace vaxo
