/*
 * Points each material texture slot at the file it means. For every slot not naming embedded data,
 * it tries the written name and its variants through the importer's IO system, relative to the
 * model's folder. The first variant that exists is stored as the slot's path. read_from_gltf
 * decides whether names are URIs to percent-decode, and candidates orders the variants.
 */
#include "engine/model/texture_paths.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <assimp/commonMetaData.h>
#include <assimp/material.h>
#include <assimp/scene.h>

#include "core/percent_text.h"

namespace vaxo::engine {

namespace {

// True only when the importer recorded a source format beginning with "glTF"; a scene with no
// metadata or no such key counts as not glTF, so its names are never percent-decoded.
bool read_from_gltf(const aiScene &scene) {
    aiString format;
    return scene.mMetaData && scene.mMetaData->Get(AI_METADATA_SOURCE_FORMAT, format) &&
           std::string_view(format.C_Str()).substr(0, 4) == "glTF";
}

// The names a written name may mean, in the order the format gives them weight.
std::vector<std::string> candidates(const std::string &written, bool uri) {
    std::vector<std::string> names;
    auto add = [&](const std::string &name) {
        // Only the first copy of a name is kept, so the order of preference holds and no file is
        // probed twice.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    // glTF names its files by URI: the decoded name is the file's own.
    if (uri) add(percent_decode_lenient(written));
    add(written);
    // n is fixed before the loop, so names added here are not slashed again: "tex\logo.png"
    // without uri gives "tex\logo.png", then "tex/logo.png".
    for (std::size_t i = 0, n = names.size(); i < n; ++i) {
        std::string slashed = names[i];
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        add(slashed);
    }
    return names;
}

}  // namespace

void resolve_texture_paths(aiScene &scene, const Assimp::IOSystem &io, const std::string &model_path) {
    std::string folder = std::filesystem::path(model_path).parent_path().string();
    // The trailing slash lets folder + name form a path; a model path with no folder leaves folder
    // empty, and names are probed as they stand.
    if (!folder.empty() && folder.back() != '/') folder.push_back('/');
    const bool uri = read_from_gltf(scene);
    for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
        aiMaterial *material = scene.mMaterials[m];
        for (int type = aiTextureType_NONE; type <= AI_TEXTURE_TYPE_MAX; ++type) {
            const auto texture_type = static_cast<aiTextureType>(type);
            for (unsigned i = 0; i < material->GetTextureCount(texture_type); ++i) {
                aiString path;
                if (material->GetTexture(texture_type, i, &path) != AI_SUCCESS) continue;
                const std::string written = path.C_Str();
                // Embedded pictures ("*0") and data URIs are no files.
                if (written.empty() || written[0] == '*' || written.rfind("data:", 0) == 0) continue;
                for (const std::string &name : candidates(written, uri)) {
                    const std::string full = name[0] == '/' ? name : folder + name;
                    if (!io.Exists(full.c_str())) continue;
                    // When the written name itself exists, nothing is stored. When no candidate
                    // exists, the slot keeps its written name.
                    if (name != written) {
                        const aiString found(name);
                        material->AddProperty(&found, _AI_MATKEY_TEXTURE_BASE, texture_type, i);
                    }
                    break;
                }
            }
        }
    }
}

}  // namespace vaxo::engine
