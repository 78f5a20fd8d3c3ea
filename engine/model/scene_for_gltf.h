#pragma once
// A scene brought within what glTF 2.0 allows before it is written, since Assimp's writer copies
// whatever the source held: node transforms as translation, rotation and scale, texture
// coordinates as two components, unit normals, vertex colours within 0..1, at most four skin
// weights per vertex summing to one, only animations that move nodes at valid key times, and PNG
// or JPEG pictures, each embedded once. What had to change or be left out is told in a warning.

#include <string>
#include <vector>

struct aiScene;

namespace vaxo::engine {

void fit_scene_to_gltf(aiScene &scene, std::vector<std::string> &warnings);

}  // namespace vaxo::engine
