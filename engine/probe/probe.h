#pragma once
// "probe --input P --output O": what an input is, as far as the libraries can tell.

#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vaxo::engine {

Result<nlohmann::ordered_json> probe_input(const std::string &path);

// Runs the command: writes the document (or an error document) to the output path, answers the exit status.
int run_probe(const std::string &input, const std::string &output);

}  // namespace vaxo::engine
