#pragma once
// A scene brought within what glTF 2.0 allows before it is written, since Assimp's writer copies
// whatever the source held: texture coordinates as two components, unit normals, at most four skin
// weights per vertex summing to one, only animations that move nodes, and PNG or JPEG pictures,
// each embedded once. What cannot be kept is left out with a warning.

#include <string>
#include <vector>

struct aiScene;

namespace vaxo::engine {

void fit_scene_to_gltf(aiScene &scene, std::vector<std::string> &warnings);

}  // namespace vaxo::engine
