#pragma once
// Loading a model back with Assimp and measuring it.

#include <array>
#include <filesystem>
#include <string>

namespace engine_test {

struct LoadedModel {
    bool ok = false;
    std::string error;
    unsigned meshes = 0, vertices = 0, textures = 0, materials_with_texture = 0;
    std::array<double, 3> min{1e300, 1e300, 1e300}, max{-1e300, -1e300, -1e300};
};

LoadedModel load_model(const std::filesystem::path &path);

// The JSON of a .gltf file or of a GLB's JSON chunk, as text, checked by the tests themselves.
struct GltfDocument {
    std::string json_text;
    std::string error;  // empty when the container could be read
};
GltfDocument read_gltf_document(const std::filesystem::path &path);

}  // namespace engine_test
