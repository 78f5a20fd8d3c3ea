#pragma once
// The window's command message: the text the page posts, {"command": name, "args": object}.
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace vaxo {

struct CommandMessage {
    std::string command;
    Json args = Json::object();  // an absent "args" reads as an empty object
};

// Reads the whole text. Text the JSON reader refuses (a NUL byte, nesting deeper than it accepts,
// bad syntax) fails with "malformed command message: " and its reason; anything that is not an
// object with a string "command" fails with "malformed command message".
Result<CommandMessage> read_command_message(std::string_view text);

}  // namespace vaxo
