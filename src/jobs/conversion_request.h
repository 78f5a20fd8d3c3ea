#pragma once
// What to convert. Read from a JSON object (other keys skipped) or from an array in field order.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "jobs/input_confinement.h"

namespace vaxo {

struct ConversionRequest {
    std::string input;
    std::string output;  // the name wished for the result; blank means none
    std::string to;
    std::optional<std::string> format;
    Json params = Json::object();  // any JSON value when read; only an object can be queued
    bool overwrite = false;
    // An agent's job: the input is held to the object approved (input_confinement.h).
    std::optional<InputConfinement> confined;

    bool operator==(const ConversionRequest &) const = default;
};

// Reader errors name the record "struct ConversionRequest" as what was expected.
Result<ConversionRequest> read_conversion_request(const Json &value);
// JSON text holding exactly one value; duplicate keys and syntax errors are refused.
Result<ConversionRequest> read_conversion_request_text(std::string_view text);

// Compact JSON, keys in field order: input, output, to, format, params, overwrite (and confined,
// for an agent's job).
std::string write_conversion_request(const ConversionRequest &request);

}  // namespace vaxo
