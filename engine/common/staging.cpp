/*
 * Creates a uniquely named working directory beside the output and collects moves from staged
 * paths to final paths. It renames them into place in the order they were added. On destruction,
 * it removes the working directory together with whatever is still in it.
 */
#include "engine/common/staging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/common/files.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

Result<Staging> Staging::create(const fs::path &output_path) {
    fs::path parent = output_path.parent_path();
    // A bare file name has an empty parent, which stands for the current directory.
    if (parent.empty()) parent = ".";
    std::error_code ec;
    if (!fs::is_directory(parent, ec))
        return make_error("output directory does not exist: " + parent.filename().string());
    std::string pattern = (parent / ".vaxo-stage-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so afterwards pattern holds the created
    // directory's path.
    if (::mkdtemp(pattern.data()) == nullptr)
        return make_error("cannot create a working directory in " + parent.filename().string() + ": " + os_error(errno));
    return Staging(fs::path(pattern));
}

Staging::Staging(Staging &&other) noexcept : m_dir(std::move(other.m_dir)), m_moves(std::move(other.m_moves)) {
    // The moved-from path is cleared so that only one destructor removes the directory.
    other.m_dir.clear();
}

Staging::~Staging() {
    if (!m_dir.empty()) (void)remove_path(m_dir);
}

void Staging::add(fs::path staged, fs::path final_path) { m_moves.emplace_back(std::move(staged), std::move(final_path)); }

Status Staging::publish() {
    std::vector<fs::path> placed;
    for (const auto &[staged, final_path] : m_moves) {
        // An existing output is removed first, since rename cannot replace a non-empty directory.
        Status cleared = remove_path(final_path);
        if (!cleared) {
            // The rollback removes only the paths this call placed; outputs that were cleared
            // earlier are not restored.
            for (const auto &p : placed) (void)remove_path(p);
            return cleared;
        }
        if (std::rename(staged.c_str(), final_path.c_str()) != 0) {
            const int err = errno;
            for (const auto &p : placed) (void)remove_path(p);
            return make_error("cannot move output into place at " + final_path.filename().string() + ": " + os_error(err));
        }
        placed.push_back(final_path);
    }
    return {};
}

}  // namespace vaxo::engine
