/*
 * Replaces every name in an imported scene that is not valid UTF-8 with its bytes read as Latin-1,
 * cut to what an aiString holds. make_names_utf8 walks the scene's parts and hands each name to
 * one of Rewriter's fix overloads. Those overloads recurse through nested metadata and the node
 * tree, and share one counter of rewritten names. utf8_from_any does the conversion for aiStrings
 * and for string-typed material properties, whose bytes sit in a raw buffer.
 */
#include "engine/model/utf8_names.h"

#include <cstdint>
#include <cstring>

#include <assimp/material.h>
#include <assimp/scene.h>

#include "core/utf8.h"

namespace vaxo::engine {

namespace {

// Longest text an aiString holds, without its terminating zero.
constexpr std::size_t kAiStringText = MAXLEN - 1;

class Rewriter {
public:
    // Counts only names actually replaced; names already valid are not counted.
    std::size_t rewritten = 0;

    void fix(aiString &name) {
        const std::string_view bytes(name.data, name.length);
        if (is_valid_utf8(bytes)) return;
        // Latin-1 bytes above 0x7F grow to two bytes each, so the text is capped to fit the
        // aiString's buffer before Set.
        const std::string text = utf8_from_any(bytes, kAiStringText);
        name.Set(text);
        ++rewritten;
    }

    // Both keys and string values are checked, and nested metadata is followed to any depth;
    // entries with no data are skipped.
    void fix(aiMetadata *metadata) {
        if (!metadata) return;
        for (unsigned i = 0; i < metadata->mNumProperties; ++i) {
            fix(metadata->mKeys[i]);
            aiMetadataEntry &entry = metadata->mValues[i];
            if (!entry.mData) continue;
            if (entry.mType == AI_AISTRING) fix(*static_cast<aiString *>(entry.mData));
            if (entry.mType == AI_AIMETADATA) fix(static_cast<aiMetadata *>(entry.mData));
        }
    }

    void fix(aiNode *node) {
        if (!node) return;
        fix(node->mName);
        fix(node->mMetaData);
        for (unsigned c = 0; c < node->mNumChildren; ++c) fix(node->mChildren[c]);
    }

    void fix(aiMesh *mesh) {
        fix(mesh->mName);
        for (unsigned b = 0; b < mesh->mNumBones; ++b) fix(mesh->mBones[b]->mName);
        for (unsigned a = 0; a < mesh->mNumAnimMeshes; ++a) fix(mesh->mAnimMeshes[a]->mName);
        // The name array and each of its entries may be null; only present names are checked.
        if (mesh->mTextureCoordsNames)
            for (unsigned t = 0; t < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++t)
                if (mesh->mTextureCoordsNames[t]) fix(*mesh->mTextureCoordsNames[t]);
    }

    // A string property is stored as a 32-bit length, the bytes and a terminating zero.
    void fix(aiMaterialProperty &property) {
        fix(property.mKey);
        // A string property needs at least 5 bytes: the 4-byte length and the terminating zero.
        // Any other property only has its key checked.
        if (property.mType != aiPTI_String || property.mDataLength < 5) return;
        std::uint32_t length = 0;
        std::memcpy(&length, property.mData, 4);
        // The stated length must fit in the bytes left after those 5. With mDataLength 10, lengths
        // up to 5 are read; anything longer leaves the property untouched.
        if (length > property.mDataLength - 5) return;
        const std::string_view bytes(property.mData + 4, length);
        if (is_valid_utf8(bytes)) return;
        const std::string text = utf8_from_any(bytes, kAiStringText);
        const auto new_length = static_cast<std::uint32_t>(text.size());
        char *data = new char[4 + text.size() + 1];
        std::memcpy(data, &new_length, 4);
        std::memcpy(data + 4, text.data(), text.size());
        data[4 + text.size()] = '\0';
        // The property takes ownership of the new buffer, and mDataLength is recomputed to match
        // its layout.
        delete[] property.mData;
        property.mData = data;
        property.mDataLength = 4 + new_length + 1;
        ++rewritten;
    }
};

}  // namespace

std::string utf8_from_any(std::string_view bytes, std::size_t max_bytes) {
    std::string text;
    if (is_valid_utf8(bytes)) {
        text.assign(bytes);
    } else {
        // Each byte grows to at most two, so this reserve covers the whole result.
        text.reserve(bytes.size() * 2);
        for (const char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x80) {
                text.push_back(c);
            } else {
                // byte >> 6 is 2 or 3 here, giving lead byte 0xC2 or 0xC3: Latin-1 0xE9 ("é")
                // becomes 0xC3 0xA9.
                text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
                text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
            }
        }
    }
    if (text.size() > max_bytes) {
        // Steps back while the byte at cut is a continuation byte, so cut lands on a lead byte and
        // the character starting there is dropped whole. If text[max_bytes] is the 0xA9 of "é",
        // cut moves back to its 0xC3 and both bytes go.
        std::size_t cut = max_bytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return text;
}

std::size_t make_names_utf8(aiScene &scene) {
    Rewriter r;
    r.fix(scene.mName);
    r.fix(scene.mMetaData);
    r.fix(scene.mRootNode);
    for (unsigned i = 0; i < scene.mNumMeshes; ++i) r.fix(scene.mMeshes[i]);
    for (unsigned i = 0; i < scene.mNumMaterials; ++i) {
        aiMaterial *material = scene.mMaterials[i];
        for (unsigned p = 0; p < material->mNumProperties; ++p) r.fix(*material->mProperties[p]);
    }
    for (unsigned i = 0; i < scene.mNumTextures; ++i) r.fix(scene.mTextures[i]->mFilename);
    for (unsigned i = 0; i < scene.mNumAnimations; ++i) {
        aiAnimation *animation = scene.mAnimations[i];
        r.fix(animation->mName);
        for (unsigned c = 0; c < animation->mNumChannels; ++c) r.fix(animation->mChannels[c]->mNodeName);
        for (unsigned c = 0; c < animation->mNumMeshChannels; ++c) r.fix(animation->mMeshChannels[c]->mName);
        for (unsigned c = 0; c < animation->mNumMorphMeshChannels; ++c) r.fix(animation->mMorphMeshChannels[c]->mName);
    }
    for (unsigned i = 0; i < scene.mNumCameras; ++i) r.fix(scene.mCameras[i]->mName);
    for (unsigned i = 0; i < scene.mNumLights; ++i) r.fix(scene.mLights[i]->mName);
    return r.rewritten;
}

}  // namespace vaxo::engine
