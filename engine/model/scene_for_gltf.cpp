#include "engine/model/scene_for_gltf.h"

#include <algorithm>
#include <cmath>

#include <assimp/scene.h>

#include "engine/common/report.h"
#include "engine/model/animations_for_gltf.h"
#include "engine/model/node_transforms.h"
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

struct ColourFix {
    std::size_t scaled_sets = 0, fitted_values = 0;
};

// glTF vertex colours lie within 0..1. A set of whole numbers reaching beyond 1 and no further
// than 255 was written on the 0..255 scale and is scaled down; any other value outside the range
// is set to the nearest bound, and one that is not a number to 0 (1 for alpha).
void fit_vertex_colours(aiMesh &mesh, ColourFix &fix) {
    for (aiColor4D *colours : mesh.mColors) {
        if (!colours) continue;
        bool bytes = true, fits = true;
        float high = 0;
        for (unsigned v = 0; v < mesh.mNumVertices; ++v)
            for (const float c : {colours[v].r, colours[v].g, colours[v].b, colours[v].a}) {
                if (!(c >= 0 && c <= 1)) fits = false;
                if (!(c >= 0 && c <= 255) || c != std::floor(c)) bytes = false;
                else high = std::max(high, c);
            }
        if (fits) continue;
        if (bytes && high > 1) {
            for (unsigned v = 0; v < mesh.mNumVertices; ++v) colours[v] = colours[v] * (1.0f / 255.0f);
            ++fix.scaled_sets;
            continue;
        }
        for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
            float *channels[] = {&colours[v].r, &colours[v].g, &colours[v].b, &colours[v].a};
            for (int i = 0; i < 4; ++i) {
                float &c = *channels[i];
                const float fitted = std::isnan(c) ? (i == 3 ? 1.0f : 0.0f) : std::clamp(c, 0.0f, 1.0f);
                if (fitted != c || std::isnan(c)) ++fix.fitted_values;
                c = fitted;
            }
        }
    }
}

void warn_of(const NodeTransformFix &fix, std::vector<std::string> &warnings) {
    if (fix.baked > 0)
        warnings.push_back(counted(fix.baked, "node transform", "node transforms") +
                           " that glTF cannot hold as translation, rotation and scale (a shear, a projection or a "
                           "scale of zero) moved into the vertices beneath");
    if (fix.rounded > 0)
        warnings.push_back(counted(fix.rounded, "node transform", "node transforms") +
                           " off a translation, rotation and scale by rounding set to the nearest one");
    if (fix.sheared > 0)
        warnings.push_back(counted(fix.sheared, "node transform", "node transforms") +
                           " of animated, skinned or bone nodes, cameras or lights set to the nearest translation, "
                           "rotation and scale; their shear is lost");
}

}  // namespace

void fit_scene_to_gltf(aiScene &scene, std::vector<std::string> &warnings) {
    // First, as it moves normals the repair below then sees.
    warn_of(fit_node_transforms(scene), warnings);
    two_component_texture_coordinates(scene);
    std::size_t replaced = 0, unbound = 0;
    ColourFix colours;
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        aiMesh &mesh = *scene.mMeshes[m];
        fit_vertex_colours(mesh, colours);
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
    if (colours.scaled_sets > 0)
        warnings.push_back(counted(colours.scaled_sets, "set of vertex colours", "sets of vertex colours") +
                           " given from 0 to 255 scaled to glTF's 0 to 1");
    if (colours.fitted_values > 0)
        warnings.push_back(counted(colours.fitted_values, "vertex colour value", "vertex colour values") +
                           " outside 0 to 1 or not a number set to the nearest value glTF allows");
    fit_animations_to_gltf(scene, warnings);
    embed_images_as_png_or_jpeg(scene, warnings);
}

}  // namespace vaxo::engine
