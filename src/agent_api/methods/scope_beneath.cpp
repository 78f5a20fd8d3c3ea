#include "agent_api/methods/scope_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths.h"

namespace vaxo {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The path's components below `root`, or none when it does not lie there.
std::optional<std::vector<std::string>> components_below(const std::string &root, const std::string &path) {
    auto base = path_components(root);
    auto parts = path_components(path);
    if (parts.size() < base.size())
        return std::nullopt;
    for (size_t i = 0; i < base.size(); ++i)
        if (parts[i] != base[i])
            return std::nullopt;
    return std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(base.size()), parts.end());
}

// One component at a time, never through a link; the last one opened with `flags`.
int walk_no_follow(int root_fd, const std::vector<std::string> &names, int flags) {
    int current = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    for (size_t i = 0; i < names.size(); ++i) {
        if (current < 0 || names[i] == "..")
            break;
        bool last = i + 1 == names.size();
        int next = ::openat(current, names[i].c_str(), (last ? flags : O_PATH) | O_NOFOLLOW | O_CLOEXEC);
        ::close(current);
        current = next;
        if (current < 0)
            return -1;
        struct stat info {};
        if (::fstat(current, &info) != 0 || S_ISLNK(info.st_mode)) {
            ::close(current);
            return -1;
        }
    }
    if (current >= 0 && names.empty() && flags != O_PATH) {
        int reopened = ::openat(current, ".", flags | O_CLOEXEC);
        ::close(current);
        current = reopened;
    }
    return current;
}

// `names` opened beneath `root_fd` with `flags`, crossing no link and no ".."; -1 when it cannot be.
int open_beneath(int root_fd, const std::vector<std::string> &names, int flags) {
    std::string relative;
    for (const std::string &name : names) {
        if (name == "..")
            return -1;
        relative += (relative.empty() ? "" : "/") + name;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root_fd, relative.empty() ? "." : relative.c_str(), &how, sizeof how);
    if (fd >= 0)
        return static_cast<int>(fd);
    if (errno == ENOSYS || errno == EPERM)  // no openat2 here (or a filter forbids it)
        return walk_no_follow(root_fd, names, flags);
    return -1;
}

// The granted root opened again, when it still is the directory `identity` names.
int open_root(const std::string &root, const RootIdentity &identity) {
    if (root.find('\0') != std::string::npos)
        return -1;
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || info.st_dev != identity.device || info.st_ino != identity.inode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::optional<RootIdentity> directory_identity(const std::string &path) {
    struct stat info {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return RootIdentity{info.st_dev, info.st_ino};
}

bool reachable_beneath(const std::string &root, const RootIdentity &identity, const std::string &resolved,
                       bool parent_only) {
    Descriptor root_fd(open_root(root, identity));
    if (root_fd.get() < 0)
        return false;
    auto names = components_below(root, resolved);
    if (!names)
        return false;
    if (parent_only && !names->empty())
        names->pop_back();
    Descriptor reached(open_beneath(root_fd.get(), *names, O_PATH));
    return reached.get() >= 0;
}

UniqueFd open_directory_beneath(const std::string &root, const RootIdentity &identity, const std::string &dir) {
    Descriptor root_fd(open_root(root, identity));
    auto names = components_below(root, dir);
    if (root_fd.get() < 0 || !names)
        return UniqueFd();
    return UniqueFd(open_beneath(root_fd.get(), *names, O_RDONLY | O_DIRECTORY));
}

}  // namespace vaxo
