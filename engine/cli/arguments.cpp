/*
 * Turns the argument list, without the program name, into a Command. No arguments or a help word
 * give Help; convert and probe fill two string fields each through read_options; info takes one
 * flag; anything else is an error.
 */
#include "engine/cli/arguments.h"

namespace vaxo::engine {

const char *const kUsage =
    "usage: vaxo-cli convert --request REQUEST.json --result RESULT.json\n"
    "       vaxo-cli info --engine-manifest\n"
    "       vaxo-cli probe --input PATH --output PROBE.json\n";

namespace {

// Reads "--name value" pairs (also "--name=value") after the command word.
Status read_options(const std::vector<std::string> &args, std::initializer_list<std::pair<const char *, std::string *>> wanted) {
    // Index 0 is the command word.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i], value;
        bool have_value = false;
        // Only "--" arguments split at the first '=', so "--request=a=b" sets request to "a=b".
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            have_value = true;
        }
        std::string *target = nullptr;
        for (const auto &[option, slot] : wanted)
            if (name == option) target = slot;
        // A stray bare value is also rejected here.
        if (!target) return make_error("unknown argument: " + args[i]);
        if (!have_value) {
            if (i + 1 >= args.size()) return make_error("missing value for " + name);
            // The next argument is taken even if it starts with "--": "--request --result" sets
            // request to "--result".
            value = args[++i];
        }
        *target = value;
    }
    for (const auto &[option, slot] : wanted)
        if (slot->empty()) return make_error(std::string("missing ") + option);
    return {};
}

}  // namespace

Result<Command> parse_arguments(const std::vector<std::string> &args) {
    Command command;
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") return command;
    if (args[0] == "convert") {
        command.kind = Command::Kind::Convert;
        TRY(read_options(args, {{"--request", &command.request}, {"--result", &command.result}}));
        return command;
    }
    if (args[0] == "probe") {
        command.kind = Command::Kind::Probe;
        TRY(read_options(args, {{"--input", &command.input}, {"--output", &command.output}}));
        return command;
    }
    if (args[0] == "info") {
        // info accepts exactly this one flag and nothing more.
        if (args.size() == 2 && args[1] == "--engine-manifest") {
            command.kind = Command::Kind::Manifest;
            return command;
        }
        return make_error("info needs --engine-manifest");
    }
    return make_error("unknown command: " + args[0]);
}

}  // namespace vaxo::engine
