#pragma once
// obj, fbx, gltf, glb -> glb or gltf (one <stem>.bin buffer beside it, images inside the buffer).

#include "engine/convert.h"

namespace vaxo::engine {

Status convert_model(ConversionJob &job);

// Counts of a model for the report.
void add_model_counts(ConversionReport &report, const struct ModelStats &stats);

}  // namespace vaxo::engine
