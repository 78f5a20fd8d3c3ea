#pragma once
// The three command lines the host uses:
//   convert --request R --result S
//   info --engine-manifest
//   probe --input P --output O

#include <string>
#include <vector>

#include "core/result.h"

namespace vaxo::engine {

struct Command {
    enum class Kind { Convert, Manifest, Probe, Help } kind = Kind::Help;
    std::string request, result, input, output;
};

Result<Command> parse_arguments(const std::vector<std::string> &args);

extern const char *const kUsage;

}  // namespace vaxo::engine
