/*
 * Notes, in a pre-order walk from the root, each node whose transform passes Assimp's tolerant
 * identity test without being exactly the identity, with its walk index, name and child count.
 * After writing, these are checked against the document's nodes and the transform is written back,
 * as a matrix or as parts where an animation channel targets the node. The notes must come from
 * the scene the writer then writes, or the indices do not match.
 */
#include "engine/model/small_transforms.h"

#include <set>

#include <assimp/scene.h>

namespace vaxo::engine {

namespace {

using Json = nlohmann::ordered_json;

// Compares element by element with a default-built matrix, which is the identity, with no
// tolerance, unlike IsIdentity.
bool exactly_identity(const aiMatrix4x4 &m) {
    const aiMatrix4x4 identity;
    for (unsigned row = 0; row < 4; ++row)
        for (unsigned column = 0; column < 4; ++column)
            if (m[row][column] != identity[row][column]) return false;
    return true;
}

void note(const aiNode &node, SmallTransforms &out) {
    // The index is taken before the children are walked, so the root is 0 and a first child
    // directly follows its parent.
    const std::size_t index = out.nodes++;
    if (!exactly_identity(node.mTransformation) && node.mTransformation.IsIdentity())
        out.kept.push_back({index, node.mName.C_Str(), node.mNumChildren, node.mTransformation});
    for (unsigned c = 0; c < node.mNumChildren; ++c)
        if (node.mChildren[c]) note(*node.mChildren[c], out);
}

std::set<std::size_t> animated_nodes(const Json &document) {
    std::set<std::size_t> animated;
    const auto animations = document.find("animations");
    if (animations == document.end() || !animations->is_array()) return animated;
    for (const auto &animation : *animations)
        for (const auto &channel : animation.value("channels", Json::array())) {
            const Json target = channel.value("target", Json::object());
            const auto node = target.find("node");
            // Only unsigned indices count; a channel with no node, or with another type there, is
            // skipped.
            if (node != target.end() && node->is_number_unsigned()) animated.insert(node->get<std::size_t>());
        }
    return animated;
}

Json matrix_json(const aiMatrix4x4 &m) {
    // glTF keeps matrices column by column.
    Json values = Json::array();
    // Column outer, row inner: the translation in m[0][3], m[1][3] and m[2][3] lands at entries
    // 12, 13 and 14.
    for (unsigned column = 0; column < 4; ++column)
        for (unsigned row = 0; row < 4; ++row) values.push_back(m[row][column]);
    return values;
}

}  // namespace

SmallTransforms small_transforms(const aiScene &scene) {
    SmallTransforms out;
    if (scene.mRootNode) note(*scene.mRootNode, out);
    return out;
}

Status put_back_small_transforms(Json &document, const SmallTransforms &transforms) {
    if (transforms.empty()) return {};
    const auto nodes = document.find("nodes");
    // A differing node count means the recorded indices cannot be relied on.
    if (nodes == document.end() || !nodes->is_array() || nodes->size() != transforms.nodes)
        return make_error("the model as written does not hold the nodes of the model read");
    const std::set<std::size_t> animated = animated_nodes(document);
    for (const auto &kept : transforms.kept) {
        Json &node = (*nodes)[kept.index];
        // The writer names a node after the source, made unique by a suffix.
        const std::string name = node.value("name", "");
        const std::size_t children = node.contains("children") && node["children"].is_array() ? node["children"].size() : 0;
        if (name.compare(0, kept.name.size(), kept.name) != 0 || children != kept.children)
            return make_error("the model as written does not hold the nodes of the model read");
        // A node that already carries any transform field is left as the writer made it.
        if (node.contains("matrix") || node.contains("translation") || node.contains("rotation") || node.contains("scale")) continue;
        if (animated.count(kept.index) == 0) {
            node["matrix"] = matrix_json(kept.transform);
            continue;
        }
        // An animated node takes its transform as parts, which the animation replaces one by one.
        aiVector3D scale, translation;
        aiQuaternion rotation;
        kept.transform.Decompose(scale, rotation, translation);
        node["translation"] = {translation.x, translation.y, translation.z};
        node["rotation"] = {rotation.x, rotation.y, rotation.z, rotation.w};
        node["scale"] = {scale.x, scale.y, scale.z};
    }
    return {};
}

}  // namespace vaxo::engine
