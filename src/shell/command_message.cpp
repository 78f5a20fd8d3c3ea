/*
 * Parses the text, requires an object with a string "command", and moves the "args" value over
 * unchecked when present. A null or non-object "args" passes here and is rejected when the router
 * handles the call.
 */
#include "shell/command_message.h"

namespace vaxo {

Result<CommandMessage> read_command_message(std::string_view text) {
    auto parsed = parse_json(text);
    if (parsed.is_error())
        return in_context("malformed command message: ", parsed.failure());
    if (!parsed->is_object())
        return make_error("malformed command message");
    auto command = parsed->find("command");
    if (command == parsed->end() || !command->is_string())
        return make_error("malformed command message");
    CommandMessage message;
    message.command = command->get<std::string>();
    if (auto args = parsed->find("args"); args != parsed->end())
        message.args = std::move(*args);
    return message;
}

}  // namespace vaxo
