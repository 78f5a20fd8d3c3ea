#include "engine/model/confined_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <assimp/DefaultIOStream.h>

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

// Assimp's own stream over a file opened here.
class OpenedStream : public Assimp::DefaultIOStream {
public:
    OpenedStream(FILE *file, const std::string &name) : DefaultIOStream(file, name) {}
};

}  // namespace

ConfinedIOSystem::ConfinedIOSystem(const fs::path &model_path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(model_path, ec);
    m_model = resolved(absolute);
    m_folder = resolved(absolute.parent_path());
    m_given_folder = model_path.parent_path().string();
    if (!m_given_folder.empty() && m_given_folder.back() != '/') m_given_folder.push_back('/');
}

std::string ConfinedIOSystem::shown_name(const char *file) const {
    const std::string text = file ? file : "";
    // Assimp joins the model's folder and the name the model gives; a name of its own that is a
    // whole path (here or from Windows, C:\...) says nothing more than the file's name.
    if (!m_given_folder.empty() && text.size() > m_given_folder.size() && text.compare(0, m_given_folder.size(), m_given_folder) == 0)
        return text.substr(m_given_folder.size());
    const bool drive = text.size() > 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
                       (text[2] == '\\' || text[2] == '/');
    if (text.empty() || (text.front() != '/' && !drive)) return text;
    return text.substr(text.find_last_of("/\\") + 1);
}

void ConfinedIOSystem::note(std::vector<std::string> &list, const char *file) const {
    const std::string name = shown_name(file);
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

bool ConfinedIOSystem::allowed(const char *file) const {
    if (!file || m_folder.empty()) return false;
    const fs::path target = resolved(file);
    if (!target.empty() && (target == m_model || lies_within(target, m_folder))) return true;
    // Only a refusal that kept a file out is worth telling; lookups of names that are nowhere are
    // routine for importers trying several places.
    std::error_code ec;
    if (!target.empty() && fs::exists(target, ec)) note(m_refused, file);
    return false;
}

bool ConfinedIOSystem::Exists(const char *file) const {
    struct stat st {};
    return allowed(file) && ::stat(file, &st) == 0 && S_ISREG(st.st_mode);
}

Assimp::IOStream *ConfinedIOSystem::Open(const char *file, const char *mode) {
    // Reading only: the engine never lets a model write anything.
    if (!mode || std::strpbrk(mode, "wa+") != nullptr) return nullptr;
    if (!allowed(file)) return nullptr;
    // Opened without blocking and judged by what was opened, so nothing can swap the file between
    // a check and the open.
    const int fd = ::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (!S_ISDIR(st.st_mode)) note(m_not_regular, file);
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    FILE *stream = flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : ::fdopen(fd, "rb");
    if (!stream) {
        ::close(fd);
        return nullptr;
    }
    return new OpenedStream(stream, file);
}

}  // namespace vaxo::engine
