/*
 * Measures how many faces an Assimp glTF import lost, in two ways. dropped_gltf_faces rereads the
 * file's JSON, computes each primitive's declared faces, and compares them in order with the
 * scene's meshes. DroppedFaceNote installs Assimp's default logger for its lifetime, with a stream
 * that sets a flag when Assimp warns about out-of-range indices. The flag is shared by all
 * instances and cleared only by the constructor, so the note must be created before the import it
 * watches.
 */
#include "engine/model/dropped_faces.h"

#include <atomic>
#include <cstring>
#include <fstream>

#include <assimp/DefaultLogger.hpp>
#include <assimp/LogStream.hpp>
#include <assimp/scene.h>

#include "core/json.h"
#include "engine/common/files.h"

namespace vaxo::engine {

namespace {

// Shared by every DroppedFaceNote; atomic so that log writes from another thread are seen.
std::atomic<bool> g_drop_seen{false};

class DropNoteStream : public Assimp::LogStream {
public:
    void write(const char *message) override {
        // Matches on a substring of Assimp's warning text.
        if (message && std::strstr(message, "out-of-range indices")) g_drop_seen = true;
    }
};

// Any invalid link gives 0, so a malformed primitive declares no faces instead of failing.
std::uint64_t accessor_count(const nlohmann::ordered_json &document, const nlohmann::ordered_json &index) {
    if (!index.is_number_unsigned()) return 0;
    const auto &accessors = document.find("accessors");
    if (accessors == document.end() || !accessors->is_array()) return 0;
    const auto i = index.get<std::uint64_t>();
    if (i >= accessors->size()) return 0;
    const auto &count = (*accessors)[i].find("count");
    if (count == (*accessors)[i].end() || !count->is_number_unsigned()) return 0;
    return count->get<std::uint64_t>();
}

// The JSON of a .gltf file, or the JSON chunk of a .glb, read without the binary chunk.
std::optional<nlohmann::ordered_json> read_document(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    char header[20] = {};
    // Reads the 12-byte GLB header plus the first chunk's length and type. Files shorter than 20
    // bytes are refused, .gltf text files included.
    if (!in.read(header, sizeof header)) return std::nullopt;
    if (std::memcmp(header, "glTF", 4) == 0) {
        std::uint32_t length = 0, type = 0;
        std::memcpy(&length, header + 12, 4);
        std::memcpy(&type, header + 16, 4);
        // The first chunk must have the type that glb_container.cpp names kJsonChunk.
        if (type != 0x4E4F534A) return std::nullopt;
        const auto size = file_bytes(path);
        // The chunk must fit within the file's real size, so the string below is never larger than
        // the file.
        if (!size || 20 + static_cast<std::uint64_t>(length) > *size) return std::nullopt;
        std::string json(length, '\0');
        // The nesting depth is checked before parsing. Parsing without exceptions marks a failure
        // as discarded.
        if (!in.read(json.data(), length) || !json_depth_within(json)) return std::nullopt;
        auto doc = nlohmann::ordered_json::parse(json, nullptr, false);
        if (doc.is_discarded()) return std::nullopt;
        return doc;
    }
    // Without the GLB magic, the whole file is read as glTF JSON text.
    auto text = read_text_file(path);
    if (!text || !json_depth_within(*text)) return std::nullopt;
    auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

}  // namespace

std::uint64_t declared_faces(const nlohmann::ordered_json &document, const nlohmann::ordered_json &primitive) {
    std::uint64_t n = 0;
    if (auto indices = primitive.find("indices"); indices != primitive.end()) {
        n = accessor_count(document, *indices);
    } else if (auto attributes = primitive.find("attributes"); attributes != primitive.end() && attributes->is_object()) {
        if (auto position = attributes->find("POSITION"); position != attributes->end()) n = accessor_count(document, *position);
    }
    const auto mode_it = primitive.find("mode");
    // A missing or non-integer mode counts as 4, triangles.
    const int mode = mode_it != primitive.end() && mode_it->is_number_integer() ? mode_it->get<int>() : 4;
    // For example, 9 vertices give 3 faces as triangles and 7 as a strip or fan. Unknown modes
    // declare none.
    switch (mode) {
    case 0: return n;                  // points
    case 1: return n / 2;              // lines
    case 2: return n;                  // line loop
    case 3: return n > 0 ? n - 1 : 0;  // line strip
    case 4: return n / 3;              // triangles
    case 5:                            // triangle strip
    case 6: return n > 2 ? n - 2 : 0;  // triangle fan
    default: return 0;
    }
}

std::optional<std::uint64_t> dropped_gltf_faces(const std::string &path, const aiScene &scene) {
    const auto document = read_document(path);
    if (!document || !document->contains("meshes") || !(*document)["meshes"].is_array()) return std::nullopt;
    std::vector<std::uint64_t> declared;
    for (const auto &mesh : (*document)["meshes"]) {
        if (!mesh.is_object() || !mesh.contains("primitives") || !mesh["primitives"].is_array()) return std::nullopt;
        for (const auto &primitive : mesh["primitives"]) {
            if (!primitive.is_object()) return std::nullopt;
            declared.push_back(declared_faces(*document, primitive));
        }
    }
    // Primitives are matched to meshes by position in document order, so any difference in count
    // makes the comparison impossible.
    if (declared.size() != scene.mNumMeshes) return std::nullopt;
    std::uint64_t dropped = 0;
    for (unsigned i = 0; i < scene.mNumMeshes; ++i)
        if (declared[i] > scene.mMeshes[i]->mNumFaces) dropped += declared[i] - scene.mMeshes[i]->mNumFaces;
    return dropped;
}

DroppedFaceNote::DroppedFaceNote() {
    g_drop_seen = false;
    // Replaces the current default logger and attaches the stream for warnings only.
    Assimp::DefaultLogger::create("", Assimp::Logger::NORMAL, 0);
    Assimp::DefaultLogger::get()->attachStream(new DropNoteStream, Assimp::Logger::Warn);
}

DroppedFaceNote::~DroppedFaceNote() { Assimp::DefaultLogger::kill(); }

bool DroppedFaceNote::seen() const { return g_drop_seen; }

}  // namespace vaxo::engine
