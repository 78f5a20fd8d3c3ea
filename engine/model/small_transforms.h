#pragma once
// Assimp's glTF writer leaves out every node transform its identity test takes for none, and that
// test allows 0.01 on each element: a scale of 0.995, a move of 3 mm or a turn of half a degree is
// lost and the model moves, without a word. Such transforms are noted before the writer runs, in the
// order it writes the nodes (the root, then each node's children depth first), and put back into
// the written document afterwards.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <assimp/matrix4x4.h>
#include <nlohmann/json.hpp>

#include "core/result.h"

struct aiScene;

namespace vaxo::engine {

struct SmallTransforms {
    std::size_t nodes = 0;  // in the scene, so in the written document
    struct Kept {
        std::size_t index;  // of the node in the written document
        std::string name;
        unsigned children;
        aiMatrix4x4 transform;
    };
    std::vector<Kept> kept;  // transforms not exactly the identity that Assimp takes for it
    bool empty() const { return kept.empty(); }
};

SmallTransforms small_transforms(const aiScene &scene);

// Writes each noted transform into its node, as a matrix, or as translation, rotation and scale
// where an animation moves the node. Fails when the document's nodes are not those of the scene.
Status put_back_small_transforms(nlohmann::ordered_json &document, const SmallTransforms &transforms);

}  // namespace vaxo::engine
