#pragma once
// A complete request line as text: its bytes decoded as UTF-8 with U+FFFD in place of every
// ill-formed sequence, then stripped of trailing white space (Unicode White_Space, CR and LF
// included). Leading white space is left to the JSON reader.
#include <string>
#include <string_view>

namespace vaxo::agent_api::server {

std::string line_text(std::string_view line_bytes);

// The same text without a copy: a view of `line_bytes` when they are valid UTF-8, else of
// `scratch`, which then holds the decoded bytes.
std::string_view line_text_view(std::string_view line_bytes, std::string &scratch);

}  // namespace vaxo::agent_api::server
