#pragma once
// What a converter tells about its work, and the result.json written from it.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/common/request.h"

namespace vaxo::engine {

struct ConversionReport {
    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    std::vector<std::string> warnings;
};

// "1 face", "2 faces": a count with its noun.
std::string counted(std::uint64_t n, const std::string &one, const std::string &many);

nlohmann::ordered_json success_document(const EngineRequest &request, const ConversionReport &report,
                                        double elapsed_seconds);

// A failure document; the request may be absent when request.json itself was unusable.
nlohmann::ordered_json failure_document(const EngineRequest *request, const std::string &error,
                                        const std::vector<std::string> &warnings, double elapsed_seconds);

}  // namespace vaxo::engine
