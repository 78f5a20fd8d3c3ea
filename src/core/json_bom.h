#pragma once
// A leading UTF-8 byte-order mark: the host's own JSON texts never carry one, and the parser
// would skip it silently, so parse_json and try_parse_json refuse it; files of a format that lets
// readers ignore one (glTF) drop it before parsing.
#include <string>
#include <string_view>

namespace vaxo {

// "JSON text begins with a byte-order mark"
std::string json_bom_error();

// The text without one leading UTF-8 byte-order mark.
std::string_view without_utf8_bom(std::string_view text);

}  // namespace vaxo
