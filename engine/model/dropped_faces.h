#pragma once
// Assimp drops the faces of a glTF primitive whose indices point past its vertices and only says
// that it did. The number dropped is told by comparing the faces the file declares per primitive
// with the faces the import kept.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct aiScene;

namespace vaxo::engine {

// The faces a glTF document's primitive declares (from its index or position count and mode).
std::uint64_t declared_faces(const nlohmann::ordered_json &document, const nlohmann::ordered_json &primitive);

// Faces of the glTF or GLB file at `path` that the import left out; none when it cannot be told
// (the file unreadable, or meshes not matching its primitives one for one).
std::optional<std::uint64_t> dropped_gltf_faces(const std::string &path, const aiScene &scene);

// Watches Assimp's log while alive for its note that faces with bad indices were dropped.
class DroppedFaceNote {
public:
    DroppedFaceNote();
    ~DroppedFaceNote();
    DroppedFaceNote(const DroppedFaceNote &) = delete;
    DroppedFaceNote &operator=(const DroppedFaceNote &) = delete;
    bool seen() const;
};

}  // namespace vaxo::engine
