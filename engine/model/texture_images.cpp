/*
 * Turns every embedded texture into a compressed PNG or JPEG picture, re-encoding others through
 * stb_image and stb_image_write, then removes duplicates and failures. Pictures are compared by
 * their bytes once converted; new_index maps each old texture slot to its slot in the kept list,
 * or to -1. Materials are renumbered while the old array is still in place, so their old paths
 * still resolve; dropped or merged textures are then deleted and the survivors moved to the front.
 */
#include "engine/model/texture_images.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

#include <assimp/material.h>
#include <assimp/scene.h>
#include <stb_image.h>
#include <stb_image_write.h>

namespace vaxo::engine {

namespace {

std::string_view picture_bytes(const aiTexture &texture) {
    // For a compressed texture mWidth is the byte count and mHeight is 0, so the view means
    // something only then.
    return {reinterpret_cast<const char *>(texture.pcData), texture.mWidth};
}

bool is_png(std::string_view bytes) { return bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }
bool is_jpeg(std::string_view bytes) { return bytes.substr(0, 3) == "\xFF\xD8\xFF"; }

std::string encode_png(const unsigned char *pixels, int width, int height, int channels) {
    std::string out;
    auto append = [](void *context, void *data, int size) {
        static_cast<std::string *>(context)->append(static_cast<const char *>(data), static_cast<std::size_t>(size));
    };
    // Rows are packed, width times channels bytes apart; on failure the partial output is cleared,
    // so callers see an empty string.
    if (!stbi_write_png_to_func(append, &out, width, height, channels, pixels, width * channels)) out.clear();
    return out;
}

// The picture as PNG, or empty when it cannot be decoded. Raw texels are stored b, g, r, a.
std::string as_png(const aiTexture &texture) {
    if (texture.mHeight > 0) {
        // There are mWidth by mHeight raw texels, copied into tightly packed RGBA bytes; for
        // example, 2×2 texels give a 16-byte buffer.
        const std::size_t count = std::size_t(texture.mWidth) * texture.mHeight;
        std::string rgba(count * 4, '\0');
        for (std::size_t i = 0; i < count; ++i) {
            const aiTexel &t = texture.pcData[i];
            rgba[i * 4] = static_cast<char>(t.r);
            rgba[i * 4 + 1] = static_cast<char>(t.g);
            rgba[i * 4 + 2] = static_cast<char>(t.b);
            rgba[i * 4 + 3] = static_cast<char>(t.a);
        }
        return encode_png(reinterpret_cast<const unsigned char *>(rgba.data()), static_cast<int>(texture.mWidth),
                          static_cast<int>(texture.mHeight), 4);
    }
    const std::string_view bytes = picture_bytes(texture);
    int width = 0, height = 0, channels = 0;
    // Asking for 0 channels keeps the file's own count, 1 to 4, which is handed to the PNG encoder
    // as it is.
    unsigned char *pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char *>(bytes.data()),
                                                  static_cast<int>(bytes.size()), &width, &height, &channels, 0);
    if (!pixels) return {};
    std::string png = encode_png(pixels, width, height, channels);
    stbi_image_free(pixels);
    return png;
}

void set_hint(aiTexture &texture, const char *hint) {
    // The hint is cleared first and copied with one byte to spare, so it always ends in a
    // terminator.
    std::memset(texture.achFormatHint, 0, sizeof(texture.achFormatHint));
    std::strncpy(texture.achFormatHint, hint, sizeof(texture.achFormatHint) - 1);
}

void set_picture(aiTexture &texture, std::string_view bytes, const char *hint) {
    // Assimp frees the data as an array of texels.
    auto *data = new aiTexel[(bytes.size() + sizeof(aiTexel) - 1) / sizeof(aiTexel)];
    std::memcpy(data, bytes.data(), bytes.size());
    delete[] texture.pcData;
    texture.pcData = data;
    texture.mWidth = static_cast<unsigned>(bytes.size());
    texture.mHeight = 0;
    set_hint(texture, hint);
}

// Whether the picture is now PNG or JPEG (converted where it was neither).
bool make_png_or_jpeg(aiTexture &texture) {
    // Only a compressed texture can already be PNG or JPEG; raw texels always go through as_png.
    if (texture.mHeight == 0) {
        const std::string_view bytes = picture_bytes(texture);
        // The writer takes its media type from the hint, so the hint must say what the bytes are.
        if (is_png(bytes)) return set_hint(texture, "png"), true;
        if (is_jpeg(bytes)) return set_hint(texture, "jpg"), true;
    }
    const std::string png = as_png(texture);
    if (png.empty()) return false;
    set_picture(texture, png, "png");
    return true;
}

// A picture embedded on import has lost its file name; it is named by the material using it.
std::string picture_name(const aiScene &scene, unsigned index) {
    const aiTexture &texture = *scene.mTextures[index];
    // The stored file name is used when present; the material search and the one-based number are
    // fallbacks.
    if (texture.mFilename.length > 0) return texture.mFilename.C_Str();
    for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
        const aiMaterial *material = scene.mMaterials[m];
        for (int type = aiTextureType_NONE; type <= AI_TEXTURE_TYPE_MAX; ++type) {
            const auto texture_type = static_cast<aiTextureType>(type);
            for (unsigned i = 0; i < material->GetTextureCount(texture_type); ++i) {
                aiString path;
                if (material->GetTexture(texture_type, i, &path) != AI_SUCCESS ||
                    scene.GetEmbeddedTextureAndIndex(path.C_Str()).second != static_cast<int>(index))
                    continue;
                aiString name;
                if (material->Get(AI_MATKEY_NAME, name) == AI_SUCCESS) return "of material \"" + std::string(name.C_Str()) + "\"";
            }
        }
    }
    // The number is one-based, so the first texture is reported as texture 1.
    return std::to_string(index + 1);
}

// Every material texture names its picture as "*N" with N from `new_index`; one whose picture is
// gone (-1) is taken out of its material.
void renumber_material_textures(aiScene &scene, const std::vector<int> &new_index) {
    for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
        aiMaterial *material = scene.mMaterials[m];
        for (int type = aiTextureType_NONE; type <= AI_TEXTURE_TYPE_MAX; ++type) {
            const auto texture_type = static_cast<aiTextureType>(type);
            for (int i = static_cast<int>(material->GetTextureCount(texture_type)) - 1; i >= 0; --i) {
                const auto slot = static_cast<unsigned>(i);
                aiString path;
                if (material->GetTexture(texture_type, slot, &path) != AI_SUCCESS) continue;
                const int old = scene.GetEmbeddedTextureAndIndex(path.C_Str()).second;
                // A path that names no embedded texture is left untouched.
                if (old < 0) continue;
                if (new_index[static_cast<std::size_t>(old)] < 0) {
                    material->RemoveProperty(_AI_MATKEY_TEXTURE_BASE, texture_type, slot);
                    continue;
                }
                const aiString renamed(("*" + std::to_string(new_index[static_cast<std::size_t>(old)])).c_str());
                // Adding under an existing key and slot replaces the path in place.
                material->AddProperty(&renamed, _AI_MATKEY_TEXTURE_BASE, texture_type, slot);
            }
        }
    }
}

}  // namespace

void embed_images_as_png_or_jpeg(aiScene &scene, std::vector<std::string> &warnings) {
    if (scene.mNumTextures == 0) return;
    std::vector<int> new_index(scene.mNumTextures, -1);
    std::vector<aiTexture *> kept;
    // The keys view each texture's own data, taken after conversion and not replaced afterwards,
    // so the views stay valid while the map lives.
    std::unordered_map<std::string_view, int> by_bytes;
    for (unsigned i = 0; i < scene.mNumTextures; ++i) {
        aiTexture &texture = *scene.mTextures[i];
        if (!make_png_or_jpeg(texture)) {
            warnings.push_back("texture " + picture_name(scene, i) +
                               " is neither PNG nor JPEG and could not be converted; left out");
            continue;
        }
        // A picture whose bytes were seen already maps to the earlier slot; for example, textures
        // A, B, A get new indices 0, 1, 0, and two are kept.
        const auto [at, added] = by_bytes.emplace(picture_bytes(texture), static_cast<int>(kept.size()));
        new_index[i] = at->second;
        if (added) kept.push_back(&texture);
    }
    // This runs before compaction, because the old "*N" paths are resolved against the old texture
    // array.
    renumber_material_textures(scene, new_index);
    for (unsigned i = 0; i < scene.mNumTextures; ++i)
        if (new_index[i] < 0 || kept[static_cast<std::size_t>(new_index[i])] != scene.mTextures[i]) delete scene.mTextures[i];
    for (std::size_t i = 0; i < kept.size(); ++i) scene.mTextures[i] = kept[i];
    scene.mNumTextures = static_cast<unsigned>(kept.size());
}

}  // namespace vaxo::engine
