#include "engine/model/model_import.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/postprocess.h>

#include "engine/common/report.h"
#include "engine/model/confined_io.h"
#include "engine/model/dropped_faces.h"
#include "engine/model/glb_container.h"
#include "engine/model/join_vertices.h"
#include "engine/model/scene_for_gltf.h"
#include "engine/model/texture_paths.h"
#include "engine/model/utf8_names.h"

namespace vaxo::engine {

void Bounds3::add(const Bounds3 &other) {
    if (other.empty()) return;
    add(other.min[0], other.min[1], other.min[2]);
    add(other.max[0], other.max[1], other.max[2]);
}

namespace {

void drop_missing_textures(const aiScene *scene, const ConfinedIOSystem &io, std::vector<std::string> &warnings) {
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
                    warnings.push_back("texture not found and left out: " + io.shown_name(path.C_Str()));
            }
        }
    }
}

// Why a model Assimp refused may still be usable, told from the scene as read before processing:
// vertices without any face are a point cloud, which this engine tiles from csv or las, not from a
// model.
std::string point_cloud_hint(const aiScene &scene) {
    if (scene.mNumMeshes == 0) return {};
    std::size_t vertices = 0;
    for (unsigned i = 0; i < scene.mNumMeshes; ++i) {
        const aiMesh *mesh = scene.mMeshes[i];
        const bool points_only = mesh->mNumFaces == 0 || mesh->mPrimitiveTypes == aiPrimitiveType_POINT;
        if (!points_only) return {};
        vertices += mesh->mNumVertices;
    }
    return "the model holds " + std::to_string(vertices) +
           " vertices and no faces, which makes it a point cloud rather than a model; write its points as "
           "csv (x,y,z) and convert that to 3dtiles";
}

}  // namespace

Result<ImportedModel> import_model(const std::string &path, std::vector<std::string> &warnings) {
    // Messages name the file, never its place: they reach the agent.
    const std::string name = std::filesystem::path(path).filename().string();
    if (const Status layout = check_glb_layout(path); !layout) return make_error("cannot read model " + name + ": " + layout.error());
    auto importer = std::make_unique<Assimp::Importer>();
    auto *io = new ConfinedIOSystem(path);
    importer->SetIOHandler(io);  // the importer owns it from here on
    // Identical vertices are joined below, by value, rather than by Assimp's far slower join by
    // nearness, which the GLB writer runs anyway.
    const unsigned flags = aiProcess_Triangulate | aiProcess_EmbedTextures | aiProcess_ValidateDataStructure;
    const aiScene *read = nullptr;
    std::string hint;
    bool faces_dropped = false;
    {
        DroppedFaceNote note;
        // Read as the file holds it, then processed: a scene the processing refuses is told apart
        // (a point cloud) without reading the file a second time, and texture names are mended
        // before the textures are embedded.
        read = importer->ReadFile(path, 0);
        if (read) {
            hint = point_cloud_hint(*read);
            // The importer hands out its scene as const, yet processing it in place is its design.
            resolve_texture_paths(const_cast<aiScene &>(*read), *io, path);
            read = importer->ApplyPostProcessing(flags);
        }
        faces_dropped = note.seen();
    }
    std::string refused;
    for (const auto &refused_name : io->refused()) refused += (refused.empty() ? "" : ", ") + refused_name;
    if (!read) {
        // The importer's own text quotes the whole path.
        std::string reason = importer->GetErrorString();
        for (size_t at = reason.find(path); !path.empty() && at != std::string::npos; at = reason.find(path, at + name.size()))
            reason.replace(at, path.size(), name);
        std::string error = "cannot read model " + name + ": " + (hint.empty() ? reason : hint);
        if (!refused.empty()) error += " (files outside the model's folder are not read: " + refused + ")";
        return make_error(error);
    }
    for (const auto &refused_name : io->refused()) warnings.push_back("file outside the model's folder was not read: " + refused_name);
    for (const auto &other : io->not_regular()) warnings.push_back(other + " is not a regular file and was not read");
    ImportedModel model;
    model.scene.reset(importer->GetOrphanedScene());
    aiScene &scene = *model.scene;
    if (scene.mNumMeshes == 0 || !scene.mRootNode) return make_error("model has no meshes: " + name);
    join_identical_vertices(scene);
    if (faces_dropped) {
        const auto dropped = dropped_gltf_faces(path, scene);
        const std::string what = dropped && *dropped > 0 ? counted(*dropped, "face", "faces") : std::string("faces");
        warnings.push_back(what + " naming vertices beyond their mesh's vertices left out");
    }
    if (const std::size_t renamed = make_names_utf8(scene); renamed > 0)
        warnings.push_back(counted(renamed, "name", "names") + " not in UTF-8 read as Latin-1");
    drop_missing_textures(&scene, *io, warnings);
    fit_scene_to_gltf(scene, warnings);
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

Result<GlbBlob> export_glb(aiScene *scene) {
    // The meshes are indexed. Told that the scene shares vertices, the exporter would first copy
    // every triangle corner into a vertex of its own; the meshes are kept as they are instead, and
    // the exporter's own join of vertices that are near enough to be one then has little to do.
    scene->mFlags &= ~AI_SCENE_FLAGS_NON_VERBOSE_FORMAT;
    Assimp::Exporter exporter;
    const aiExportDataBlob *blob = exporter.ExportToBlob(scene, "glb2", 0);
    if (!blob || !blob->data || blob->size == 0)
        return make_error(std::string("cannot write GLB: ") + exporter.GetErrorString());
    return GlbBlob(exporter.GetOrphanedBlob());
}

}  // namespace vaxo::engine
