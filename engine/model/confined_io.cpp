#include "engine/model/confined_io.h"

#include <algorithm>
#include <cstring>

namespace vaxo::engine {

namespace fs = std::filesystem;

namespace {

// The path with links and dot components resolved as far as it exists.
fs::path resolved(const fs::path &path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return {};
    fs::path result = fs::weakly_canonical(absolute, ec);
    return ec ? fs::path() : result;
}

bool lies_within(const fs::path &path, const fs::path &folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f) return false;
    return true;
}

}  // namespace

ConfinedIOSystem::ConfinedIOSystem(const fs::path &model_path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(model_path, ec);
    m_model = resolved(absolute);
    m_folder = resolved(absolute.parent_path());
}

bool ConfinedIOSystem::allowed(const char *file) const {
    if (!file || m_folder.empty()) return false;
    const fs::path target = resolved(file);
    if (!target.empty() && (target == m_model || lies_within(target, m_folder))) return true;
    // Only a refusal that kept a file out is worth telling; lookups of names that are nowhere are
    // routine for importers trying several places.
    std::error_code ec;
    if (!target.empty() && fs::exists(target, ec) &&
        std::find(m_refused.begin(), m_refused.end(), file) == m_refused.end())
        m_refused.emplace_back(file);
    return false;
}

bool ConfinedIOSystem::Exists(const char *file) const { return allowed(file) && DefaultIOSystem::Exists(file); }

Assimp::IOStream *ConfinedIOSystem::Open(const char *file, const char *mode) {
    // Reading only: the engine never lets a model write anything.
    if (!mode || std::strpbrk(mode, "wa+") != nullptr) return nullptr;
    if (!allowed(file)) return nullptr;
    return DefaultIOSystem::Open(file, mode);
}

}  // namespace vaxo::engine
