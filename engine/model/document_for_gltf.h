#pragma once
// The written glTF document brought within glTF 2.0's value ranges where Assimp's writer copies the
// source's values as they are: material factors beyond their bounds (an emissive colour of 3.14, a
// roughness of -2.2), a clear-coat normal map that needs tangents the writer never writes, and an
// animation left without channels.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vaxo::engine {

// Whether the document was changed. Fails when it holds what cannot be mended here: an image that
// is neither PNG nor JPEG.
Result<bool> fit_document_to_gltf(nlohmann::ordered_json &document, std::vector<std::string> &warnings);

}  // namespace vaxo::engine
