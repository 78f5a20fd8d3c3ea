#pragma once
// Reading a JSON document from a file, with the failure as a value.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vaxo::engine {

Result<nlohmann::json> read_json_file(const std::filesystem::path &path);

}  // namespace vaxo::engine
