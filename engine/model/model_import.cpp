#include "engine/model/model_import.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include <assimp/Exporter.hpp>
#include <assimp/material.h>
#include <assimp/postprocess.h>

#include "engine/model/confined_io.h"

namespace vaxo::engine {

void Bounds3::add(double x, double y, double z) {
    const double p[3] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
        min[i] = std::min(min[i], p[i]);
        max[i] = std::max(max[i], p[i]);
    }
}

void Bounds3::add(const Bounds3 &other) {
    if (other.empty()) return;
    add(other.min[0], other.min[1], other.min[2]);
    add(other.max[0], other.max[1], other.max[2]);
}

namespace {

void drop_missing_textures(const aiScene *scene, std::vector<std::string> &warnings) {
    std::set<std::string> reported;
    for (unsigned m = 0; m < scene->mNumMaterials; ++m) {
        aiMaterial *material = scene->mMaterials[m];
        for (int type = aiTextureType_NONE; type <= AI_TEXTURE_TYPE_MAX; ++type) {
            const auto texture_type = static_cast<aiTextureType>(type);
            for (int i = static_cast<int>(material->GetTextureCount(texture_type)) - 1; i >= 0; --i) {
                aiString path;
                if (material->GetTexture(texture_type, static_cast<unsigned>(i), &path) != AI_SUCCESS) continue;
                if (scene->GetEmbeddedTexture(path.C_Str()) != nullptr) continue;
                material->RemoveProperty(_AI_MATKEY_TEXTURE_BASE, texture_type, static_cast<unsigned>(i));
                if (reported.insert(path.C_Str()).second)
                    warnings.push_back(std::string("texture not found and left out: ") + path.C_Str());
            }
        }
    }
}

}  // namespace

Result<ImportedModel> import_model(const std::string &path, std::vector<std::string> &warnings) {
    ImportedModel model;
    model.importer = std::make_unique<Assimp::Importer>();
    auto *io = new ConfinedIOSystem(path);
    model.importer->SetIOHandler(io);  // the importer owns it from here on
    const unsigned flags = aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_EmbedTextures |
                           aiProcess_ValidateDataStructure;
    model.scene = model.importer->ReadFile(path, flags);
    std::string refused;
    for (const auto &name : io->refused()) refused += (refused.empty() ? "" : ", ") + name;
    if (!model.scene) {
        std::string error = std::string("cannot read model ") + path + ": " + model.importer->GetErrorString();
        if (!refused.empty()) error += " (files outside the model's folder are not read: " + refused + ")";
        return make_error(error);
    }
    for (const auto &name : io->refused()) warnings.push_back("file outside the model's folder was not read: " + name);
    if (model.scene->mNumMeshes == 0 || !model.scene->mRootNode)
        return make_error("model has no meshes: " + path);
    drop_missing_textures(model.scene, warnings);
    return model;
}

ModelStats model_stats(const aiScene *scene) {
    ModelStats stats;
    stats.meshes = scene->mNumMeshes;
    stats.materials = scene->mNumMaterials;
    stats.textures = scene->mNumTextures;
    for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
        stats.vertices += scene->mMeshes[i]->mNumVertices;
        stats.faces += scene->mMeshes[i]->mNumFaces;
    }
    std::function<void(const aiNode *, const aiMatrix4x4 &)> walk = [&](const aiNode *node, const aiMatrix4x4 &parent) {
        const aiMatrix4x4 world = parent * node->mTransformation;
        for (unsigned k = 0; k < node->mNumMeshes; ++k) {
            const aiMesh *mesh = scene->mMeshes[node->mMeshes[k]];
            for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
                const aiVector3D p = world * mesh->mVertices[v];
                if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) stats.bounds.add(p.x, p.y, p.z);
                else ++stats.non_finite_vertices;
            }
        }
        for (unsigned c = 0; c < node->mNumChildren; ++c) walk(node->mChildren[c], world);
    };
    walk(scene->mRootNode, aiMatrix4x4());
    return stats;
}

Status require_finite_positions(const ModelStats &stats) {
    if (stats.non_finite_vertices == 0) return {};
    return make_error("model has " + std::to_string(stats.non_finite_vertices) +
                      " vertex positions that are not finite numbers");
}

Result<std::string> export_glb(const aiScene *scene) {
    Assimp::Exporter exporter;
    const aiExportDataBlob *blob = exporter.ExportToBlob(scene, "glb2", 0);
    if (!blob || !blob->data || blob->size == 0)
        return make_error(std::string("cannot write GLB: ") + exporter.GetErrorString());
    return std::string(static_cast<const char *>(blob->data), blob->size);
}

}  // namespace vaxo::engine
