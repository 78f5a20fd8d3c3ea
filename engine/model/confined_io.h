#pragma once
// File access for Assimp confined to the model's own folder: a model names its textures, buffers
// and material files itself, and such a name must never pull in a file from elsewhere (an absolute
// path or one climbing out with "..") to be copied into the converted output. Only regular files
// are opened, and opening never blocks: a pipe or a device named by a model would otherwise hold
// the engine for ever.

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

    // The names that were refused, each once, in the order met, as the model names them: a path
    // relative to the model's folder, or the file's name alone.
    const std::vector<std::string> &refused() const { return m_refused; }
    // Names within the folder that are a pipe, a device or a socket rather than a file, each once.
    const std::vector<std::string> &not_regular() const { return m_not_regular; }

    // A file the model names, told without the places above the model's folder.
    std::string shown_name(const char *file) const;

private:
    bool allowed(const char *file) const;
    void note(std::vector<std::string> &list, const char *file) const;

    std::filesystem::path m_model;
    std::filesystem::path m_folder;
    std::string m_given_folder;  // the model's folder as the model's path was given, with a final '/'
    mutable std::vector<std::string> m_refused;
    mutable std::vector<std::string> m_not_regular;
};

}  // namespace vaxo::engine
