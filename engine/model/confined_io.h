#pragma once
// File access for Assimp confined to the model's own folder: a model names its textures, buffers
// and material files itself, and such a name must never pull in a file from elsewhere (an absolute
// path or one climbing out with "..") to be copied into the converted output.

#include <filesystem>
#include <string>
#include <vector>

#include <assimp/DefaultIOSystem.h>

namespace vaxo::engine {

class ConfinedIOSystem : public Assimp::DefaultIOSystem {
public:
    // Allows reading the model file itself and whatever lies in or below its folder.
    explicit ConfinedIOSystem(const std::filesystem::path &model_path);

    bool Exists(const char *file) const override;
    Assimp::IOStream *Open(const char *file, const char *mode = "rb") override;

    // The names that were refused, each once, in the order met.
    const std::vector<std::string> &refused() const { return m_refused; }

private:
    bool allowed(const char *file) const;

    std::filesystem::path m_model;
    std::filesystem::path m_folder;
    mutable std::vector<std::string> m_refused;
};

}  // namespace vaxo::engine
