#pragma once
// The engine manifest printed by "info --engine-manifest".

#include <nlohmann/json.hpp>

namespace vaxo::engine {

nlohmann::ordered_json engine_manifest();

}  // namespace vaxo::engine
