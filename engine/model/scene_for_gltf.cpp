#include "engine/model/scene_for_gltf.h"

#include <algorithm>
#include <cmath>

#include <assimp/scene.h>

#include "engine/common/report.h"
#include "engine/model/texture_images.h"

namespace vaxo::engine {

namespace {

// glTF texture coordinates are (u, v): a third component (w) has no place in them.
void two_component_texture_coordinates(aiScene &scene) {
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        aiMesh &mesh = *scene.mMeshes[m];
        for (unsigned set = 0; set < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++set)
            if (mesh.mTextureCoords[set]) mesh.mNumUVComponents[set] = 2;
    }
}

double length_squared(const aiVector3D &v) { return double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z; }
bool usable(double length2) { return std::isfinite(length2) && length2 > 1e-24; }

struct NormalFix {
    std::size_t replaced = 0;  // of zero length or not numbers, taken from their faces
    bool dropped = false;      // some could not be taken from faces either: the mesh has none now
};

// Normals scaled to unit length; one of zero length or not a number becomes the normal of the faces
// around its vertex. Where even that fails the mesh loses its normals, which viewers then compute.
NormalFix unit_normals(aiMesh &mesh) {
    NormalFix fix;
    if (!mesh.mNormals) return fix;
    std::vector<char> bad(mesh.mNumVertices, 0);
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
        aiVector3D &n = mesh.mNormals[v];
        const double length2 = length_squared(n);
        if (!usable(length2)) {
            bad[v] = 1;
            ++fix.replaced;
        } else if (std::abs(length2 - 1) > 1e-7) {
            const double length = std::sqrt(length2);
            n = aiVector3D(float(n.x / length), float(n.y / length), float(n.z / length));
        }
    }
    if (fix.replaced == 0) return fix;
    std::vector<aiVector3D> around(mesh.mNumVertices, aiVector3D(0, 0, 0));
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace &face = mesh.mFaces[f];
        if (face.mNumIndices != 3) continue;
        const unsigned a = face.mIndices[0], b = face.mIndices[1], c = face.mIndices[2];
        if (!bad[a] && !bad[b] && !bad[c]) continue;
        // The cross product's length is twice the face's area, so large faces count more.
        const aiVector3D cross = (mesh.mVertices[b] - mesh.mVertices[a]) ^ (mesh.mVertices[c] - mesh.mVertices[a]);
        for (unsigned corner : {a, b, c})
            if (bad[corner]) around[corner] += cross;
    }
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
        if (!bad[v]) continue;
        const double length2 = length_squared(around[v]);
        if (!usable(length2)) {
            delete[] mesh.mNormals;
            mesh.mNormals = nullptr;
            fix.dropped = true;
            return fix;
        }
        const double length = std::sqrt(length2);
        mesh.mNormals[v] = aiVector3D(float(around[v].x / length), float(around[v].y / length), float(around[v].z / length));
    }
    return fix;
}

struct Influence {
    unsigned bone;
    float weight;
};

// At most four bones per vertex (the heaviest), one weight per bone, summing to one. A vertex no
// bone moves is given wholly to the first bone: glTF skins every vertex of a skinned mesh, and a
// vertex with no weight would collapse to the origin. Returns the number of such vertices.
std::size_t fit_skin_weights(aiMesh &mesh) {
    if (mesh.mNumBones == 0) return 0;
    std::vector<std::vector<Influence>> per_vertex(mesh.mNumVertices);
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        const aiBone &bone = *mesh.mBones[b];
        for (unsigned w = 0; w < bone.mNumWeights; ++w) {
            const aiVertexWeight &weight = bone.mWeights[w];
            if (weight.mVertexId < mesh.mNumVertices && std::isfinite(weight.mWeight) && weight.mWeight > 0)
                per_vertex[weight.mVertexId].push_back({b, weight.mWeight});
        }
    }
    std::size_t unbound = 0;
    std::vector<std::vector<aiVertexWeight>> per_bone(mesh.mNumBones);
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
        auto &list = per_vertex[v];
        std::sort(list.begin(), list.end(), [](const Influence &x, const Influence &y) { return x.bone < y.bone; });
        std::size_t merged = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (merged > 0 && list[merged - 1].bone == list[i].bone) list[merged - 1].weight += list[i].weight;
            else list[merged++] = list[i];
        }
        list.resize(merged);
        if (list.empty()) {
            list.push_back({0, 1.0f});
            ++unbound;
        }
        std::stable_sort(list.begin(), list.end(), [](const Influence &x, const Influence &y) { return x.weight > y.weight; });
        if (list.size() > 4) list.resize(4);
        double sum = 0;
        for (const auto &influence : list) sum += influence.weight;
        // The heaviest takes what the others leave, so the stored floats add up to one.
        float rest = 0;
        for (std::size_t i = 1; i < list.size(); ++i) {
            list[i].weight = float(list[i].weight / sum);
            rest += list[i].weight;
        }
        list[0].weight = 1.0f - rest;
        for (const auto &influence : list) per_bone[influence.bone].push_back({v, influence.weight});
    }
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        aiBone &bone = *mesh.mBones[b];
        delete[] bone.mWeights;
        bone.mNumWeights = static_cast<unsigned>(per_bone[b].size());
        bone.mWeights = bone.mNumWeights ? new aiVertexWeight[bone.mNumWeights] : nullptr;
        std::copy(per_bone[b].begin(), per_bone[b].end(), bone.mWeights);
    }
    return unbound;
}

bool moves_a_node(const aiScene &scene, const aiNodeAnim &channel) {
    const bool has_keys = channel.mNumPositionKeys + channel.mNumRotationKeys + channel.mNumScalingKeys > 0;
    return has_keys && scene.mRootNode && scene.mRootNode->FindNode(channel.mNodeName);
}

// glTF rotations are unit quaternions; a zero one turns nothing.
void unit_rotations(aiNodeAnim &channel) {
    for (unsigned k = 0; k < channel.mNumRotationKeys; ++k) {
        aiQuaternion &q = channel.mRotationKeys[k].mValue;
        const double length2 = double(q.w) * q.w + double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z;
        if (!usable(length2)) q = aiQuaternion();
        else if (std::abs(length2 - 1) > 1e-7) q.Normalize();
    }
}

// The writer puts down node movements only: an animation of morph target weights or meshes alone
// would be written with no channels, which glTF forbids, and a channel of a node not in the scene
// has nothing to move.
void keep_node_animations(aiScene &scene, std::vector<std::string> &warnings) {
    unsigned kept_animations = 0;
    for (unsigned a = 0; a < scene.mNumAnimations; ++a) {
        aiAnimation *animation = scene.mAnimations[a];
        unsigned kept = 0;
        for (unsigned c = 0; c < animation->mNumChannels; ++c) {
            aiNodeAnim *channel = animation->mChannels[c];
            if (moves_a_node(scene, *channel)) {
                unit_rotations(*channel);
                animation->mChannels[kept++] = channel;
            } else {
                delete channel;
            }
        }
        animation->mNumChannels = kept;
        const std::string name = animation->mName.length > 0 ? "\"" + std::string(animation->mName.C_Str()) + "\""
                                                              : std::to_string(a + 1);
        const bool morphs = animation->mNumMorphMeshChannels + animation->mNumMeshChannels > 0;
        if (kept == 0) {
            warnings.push_back("animation " + name + " moves no node of the model" +
                               (morphs ? " (morph target and mesh animations are not written)" : "") + "; left out");
            delete animation;
            continue;
        }
        if (morphs) warnings.push_back("animation " + name + ": morph target and mesh animations are not written");
        scene.mAnimations[kept_animations++] = animation;
    }
    scene.mNumAnimations = kept_animations;
}

}  // namespace

void fit_scene_to_gltf(aiScene &scene, std::vector<std::string> &warnings) {
    two_component_texture_coordinates(scene);
    std::size_t replaced = 0, unbound = 0;
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        aiMesh &mesh = *scene.mMeshes[m];
        const NormalFix fix = unit_normals(mesh);
        if (fix.dropped)
            warnings.push_back("mesh \"" + std::string(mesh.mName.C_Str()) +
                               "\" has normals of zero length that its faces cannot replace; its normals are left out");
        else replaced += fix.replaced;
        unbound += fit_skin_weights(mesh);
    }
    if (replaced > 0)
        warnings.push_back(counted(replaced, "normal", "normals") + " of zero length or not a number replaced by the normal of their faces");
    if (unbound > 0)
        warnings.push_back(counted(unbound, "skinned vertex", "skinned vertices") + " without bone weights given to the first bone");
    keep_node_animations(scene, warnings);
    embed_images_as_png_or_jpeg(scene, warnings);
}

}  // namespace vaxo::engine
