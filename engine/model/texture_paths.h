#pragma once
// Material texture names brought to the files they mean before the pictures are embedded, where the
// name as written finds no file: a glTF image URI is percent-encoded ("Cesium%20Logo.png" is the
// file "Cesium Logo.png"), and models made on Windows separate folders with backslashes
// ("tex\logo.png").

#include <string>

#include <assimp/IOSystem.hpp>

struct aiScene;

namespace vaxo::engine {

// Names are looked up as the importer looks them up: through `io`, relative to the folder of the
// model at `model_path`.
void resolve_texture_paths(aiScene &scene, const Assimp::IOSystem &io, const std::string &model_path);

}  // namespace vaxo::engine
