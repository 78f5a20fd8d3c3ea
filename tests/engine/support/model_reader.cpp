/*
 * Loads a model with Assimp and measures it: mesh, vertex and texture counts, textured materials,
 * and a world-space bounding box. The bounds come from walking the node tree with accumulated
 * transforms, so they reflect where the scene places each mesh. read_gltf_document only extracts
 * JSON text from a .gltf or a GLB and leaves parsing to the tests.
 */
#include "support/model_reader.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include "support/run_engine.h"

namespace engine_test {

LoadedModel load_model(const std::filesystem::path &path) {
    LoadedModel m;
    Assimp::Importer importer;
    // Only structure validation runs; no post-processing step alters vertices, so the counts are
    // those the file holds.
    const aiScene *scene = importer.ReadFile(path.string(), aiProcess_ValidateDataStructure);
    if (!scene) {
        m.error = importer.GetErrorString();
        return m;
    }
    m.ok = true;
    m.meshes = scene->mNumMeshes;
    m.textures = scene->mNumTextures;
    // Each mesh is counted once, however many nodes use it; the bounding box below visits every
    // placement instead.
    for (unsigned i = 0; i < scene->mNumMeshes; ++i) m.vertices += scene->mMeshes[i]->mNumVertices;
    for (unsigned i = 0; i < scene->mNumMaterials; ++i)
        if (scene->mMaterials[i]->GetTextureCount(aiTextureType_DIFFUSE) + scene->mMaterials[i]->GetTextureCount(aiTextureType_BASE_COLOR) > 0)
            ++m.materials_with_texture;
    // Depth-first from the root, multiplying the parent by the local transform so vertices end in
    // world coordinates; the bounds stay at ±1e300 when no node names a mesh.
    std::function<void(const aiNode *, const aiMatrix4x4 &)> walk = [&](const aiNode *node, const aiMatrix4x4 &parent) {
        const aiMatrix4x4 world = parent * node->mTransformation;
        for (unsigned k = 0; k < node->mNumMeshes; ++k) {
            const aiMesh *mesh = scene->mMeshes[node->mMeshes[k]];
            for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
                const aiVector3D p = world * mesh->mVertices[v];
                const double c[3] = {p.x, p.y, p.z};
                for (int a = 0; a < 3; ++a) m.min[a] = std::min(m.min[a], c[a]), m.max[a] = std::max(m.max[a], c[a]);
            }
        }
        for (unsigned c = 0; c < node->mNumChildren; ++c) walk(node->mChildren[c], world);
    };
    walk(scene->mRootNode, aiMatrix4x4());
    return m;
}

GltfDocument read_gltf_document(const std::filesystem::path &path) {
    GltfDocument doc;
    const std::string bytes = read_file(path);
    // Anything not starting with the GLB magic is returned unchanged as .gltf text, including an
    // empty string for a missing file.
    if (bytes.compare(0, 4, "glTF") != 0) {
        doc.json_text = bytes;
        return doc;
    }
    std::uint32_t length = 0, type = 0;
    // The GLB header is 12 bytes, then the first chunk's length sits at 12, its type at 16 and its
    // data from 20.
    if (bytes.size() >= 20) {
        std::memcpy(&length, bytes.data() + 12, 4);
        std::memcpy(&type, bytes.data() + 16, 4);
    }
    // The size test comes first so bytes.size() - 20 cannot wrap. For a 100-byte file with length
    // 80, 80 is not below 80, so the whole chunk is taken.
    if (bytes.size() < 20 || type != 0x4E4F534A || bytes.size() - 20 < length) {
        doc.error = "no JSON chunk in " + path.string();
        return doc;
    }
    doc.json_text = bytes.substr(20, length);
    return doc;
}

}  // namespace engine_test
