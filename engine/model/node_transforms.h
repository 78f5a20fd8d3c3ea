#pragma once
// glTF keeps a node's transform as translation, rotation and scale, and readers refuse a matrix
// that is none of these: a shear, a projection, a scale of zero. Assimp's writer copies whatever
// matrix the source held. A matrix off such a transform by rounding alone is set to the nearest
// one; any other is moved into the vertices of the meshes under its node, whose children then
// carry it on, so the model keeps its shape.

#include <cstddef>

struct aiScene;

namespace vaxo::engine {

struct NodeTransformFix {
    std::size_t rounded = 0;  // set to the nearest translation, rotation and scale
    std::size_t baked = 0;    // moved into the vertices below
    // Of nodes whose matrix cannot leave them (they are animated, bones, skinned or carry a camera
    // or a light): set to the nearest translation, rotation and scale, their shear lost.
    std::size_t sheared = 0;
};

NodeTransformFix fit_node_transforms(aiScene &scene);

}  // namespace vaxo::engine
