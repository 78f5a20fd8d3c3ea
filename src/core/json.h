#pragma once
// JSON in two orders: Json keeps object members sorted by key (every JSON value of the host),
// OrderedJson keeps them in declared order (records written field by field).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vaxo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects any reader accepts; deeper text is refused before a
// value is built, so hostile input cannot exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 128;

// Whether the arrays and objects of a JSON text nest at most `limit` levels (the outermost
// counting as one). Brackets inside strings are not counted; the text need not be valid JSON.
bool json_depth_within(std::string_view text, size_t limit = kMaxJsonDepth);

// "JSON nesting is deeper than 128 levels"
std::string json_too_deep_error(size_t limit = kMaxJsonDepth);

// "JSON text contains a NUL byte": valid JSON never holds one (strings escape it), and the parser
// would take it for the end of the text, ignoring whatever follows.
std::string json_nul_byte_error();

// Parses exactly one JSON value (white space around it allowed). A key given twice in one object
// fails with a duplicate-field text; syntax errors name the line and column; nesting deeper than
// kMaxJsonDepth fails with json_too_deep_error(), a NUL byte with json_nul_byte_error().
Result<Json> parse_json(std::string_view text);

// Same, without the duplicate-key check and without reporting positions (lenient readers); none
// for text nested too deeply or holding a NUL byte.
std::optional<Json> try_parse_json(std::string_view text);

// Compact text. Never throws: invalid UTF-8 inside strings is replaced.
std::string dump_compact(const Json &value);
std::string dump_compact(const OrderedJson &value);

// Pretty text: two-space indentation, ": " between key and value, {} and [] for empty containers.
std::string dump_pretty(const Json &value);

// A JSON integer that fits a signed 64-bit value; none for floats, larger numbers and non-numbers.
std::optional<int64_t> json_as_i64(const Json &value);

// How a value is named in reader errors: `integer `5``, `a string`, `null`, ...
std::string describe_json_value(const Json &value);

// Reader error texts shared by every record reader.
std::string missing_field_error(std::string_view key);
std::string duplicate_field_error(std::string_view key);
std::string invalid_type_error(const Json &value, std::string_view expected);
std::string invalid_length_error(size_t length, std::string_view expected);

}  // namespace vaxo
