#pragma once
// Animations as glTF can hold them. The writer puts down node movements only, at key times in
// seconds: an animation of morph target weights or meshes alone would be written with no
// channels, which glTF forbids, and a channel of a node not in the scene has nothing to move.
// Key times must be numbers, not negative and rising, key values numbers, and rotations unit
// quaternions. What cannot be kept is left out with a warning.

#include <string>
#include <vector>

struct aiScene;

namespace vaxo::engine {

void fit_animations_to_gltf(aiScene &scene, std::vector<std::string> &warnings);

}  // namespace vaxo::engine
