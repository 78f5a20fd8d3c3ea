#pragma once
// A complete request line as text: its bytes decoded as UTF-8 with U+FFFD in place of every
// ill-formed sequence, then stripped of trailing white space (Unicode White_Space, CR and LF
// included). Leading white space is left to the JSON reader.
#include <string>
#include <string_view>

namespace vaxo::agent_api::server {

std::string line_text(std::string_view line_bytes);

}  // namespace vaxo::agent_api::server
