#pragma once
// obj, fbx, gltf, glb -> glb or gltf (one <stem>.bin buffer beside it, images inside the buffer).

#include "engine/convert.h"
#include "engine/model/glb_container.h"
#include "engine/model/gltf_counts.h"
#include "engine/model/model_import.h"

namespace vaxo::engine {

Status convert_model(ConversionJob &job);

// The scene exported as GLB and checked before anything is written: its JSON parses and is UTF-8,
// values glTF does not allow are mended (with warnings), node transforms the writer took for none
// are put back (small_transforms.h), and the counts are those of the written document.
struct CheckedGlb {
    GlbBlob blob;
    std::string rewritten;  // the GLB written again when its document was mended; else empty
    GlbParts parts;         // views into the bytes below
    GltfCounts counts;
    std::string_view bytes() const { return rewritten.empty() ? blob.bytes() : std::string_view(rewritten); }
};
Result<CheckedGlb> export_checked_glb(aiScene *scene, std::vector<std::string> &warnings);

}  // namespace vaxo::engine
