#pragma once
// obj, fbx, gltf, glb -> glb or gltf (one <stem>.bin buffer beside it, images inside the buffer).

#include "engine/convert.h"
#include "engine/model/glb_container.h"
#include "engine/model/gltf_counts.h"
#include "engine/model/model_import.h"

namespace vaxo::engine {

Status convert_model(ConversionJob &job);

// The scene exported as GLB and checked before anything is written: its JSON parses and is UTF-8,
// and the counts are those of the written document.
struct CheckedGlb {
    GlbBlob blob;
    GlbParts parts;  // views into the blob
    GltfCounts counts;
};
Result<CheckedGlb> export_checked_glb(aiScene *scene);

}  // namespace vaxo::engine
