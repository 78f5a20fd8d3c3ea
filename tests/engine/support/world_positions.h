#pragma once
// The vertex positions of a glTF model where a viewer draws them: each primitive's positions taken
// through its node's transforms from the scene's roots down (matrix, or translation, rotation and
// scale), in double precision; Draco-compressed ones decoded with the draco library. Read
// independently of the engine's own code.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace engine_test {

struct WorldPositions {
    std::string error;  // empty when the model could be read
    std::vector<std::array<double, 3>> positions;
};

// A .glb, or a .gltf whose one buffer is a file beside it.
WorldPositions world_positions(const std::filesystem::path &model);

// A GLB made of a JSON text and a binary chunk.
void write_glb_file(const std::filesystem::path &path, const std::string &json, const std::string &bin);

}  // namespace engine_test
