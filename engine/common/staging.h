#pragma once
// Outputs are written into a private directory beside the output path and moved into place only
// when the conversion has succeeded, so a failed run never leaves a half-written output behind.

#include <filesystem>
#include <utility>
#include <vector>

#include "core/result.h"

namespace vaxo::engine {

class Staging {
public:
    static Result<Staging> create(const std::filesystem::path &output_path);
    Staging(Staging &&other) noexcept;
    Staging &operator=(Staging &&) = delete;
    Staging(const Staging &) = delete;
    ~Staging();

    const std::filesystem::path &dir() const { return m_dir; }

    // Files to move into place, in order (the main file last, so it appears only when complete).
    void add(std::filesystem::path staged, std::filesystem::path final_path);

    // Moves everything into place; on failure whatever was already moved is removed again.
    Status publish();

private:
    explicit Staging(std::filesystem::path dir) : m_dir(std::move(dir)) {}
    std::filesystem::path m_dir;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> m_moves;
};

}  // namespace vaxo::engine
