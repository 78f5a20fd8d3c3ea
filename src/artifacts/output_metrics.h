#pragma once
// Measurement of a staged output: total bytes and content files (.glb .gltf .b3dm .i3dm .pnts
// .cmpt .terrain), and the engine report completed with them.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vaxo {

struct OutputMetrics {
    uint64_t size_bytes = 0;
    uint64_t content_count = 0;
};

Result<OutputMetrics> artifact_metrics(const std::string &staged_path);
bool is_content_file_name(std::string_view name);

// The engine's result text as a compact, key-sorted object with success, size_bytes, tile_count
// and layer_count set (schema_version 1 added when the text was not an object).
std::string report_with_metrics(std::string_view engine_text, uint64_t size_bytes, uint64_t content_count);

}  // namespace vaxo
