#pragma once
// The engine request (request.json) as the host writes it.

#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vaxo::engine {

struct EngineRequest {
    std::string job_id;
    std::string src_format;  // canonical; detected from the input path when the request has none
    std::string dst_format;  // lower case, nothing else changed
    std::string raw_dst_format;
    std::string input_path;
    std::string output_path;
    nlohmann::json params = nlohmann::json::object();
};

Result<EngineRequest> parse_request(const nlohmann::json &document);

}  // namespace vaxo::engine
