#include "agent_api/methods/scope_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/beneath.h"

namespace vaxo {

namespace {

std::optional<RootIdentity> identity_of_directory(int fd) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return RootIdentity{info.st_dev, info.st_ino};
}

}  // namespace

std::optional<HeldDirectory> hold_directory(const std::string &path) {
    if (path.find('\0') != std::string::npos)
        return std::nullopt;
    UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto identity = identity_of_directory(fd.get());
    if (!identity)
        return std::nullopt;
    return HeldDirectory{std::move(fd), *identity};
}

bool root_still_at(int root_fd, const std::string &root) {
    if (root.find('\0') != std::string::npos)
        return false;
    UniqueFd now_there(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto there = identity_of_directory(now_there.get());
    auto held = identity_of_directory(root_fd);
    return there && held && there->device == held->device && there->inode == held->inode;
}

bool reachable_beneath(int root_fd, const std::string &root, const std::string &resolved, bool parent_only) {
    auto names = components_below(root, resolved);
    if (!names)
        return false;
    if (parent_only && !names->empty())
        names->pop_back();
    return open_beneath(root_fd, *names, O_PATH).ok();
}

}  // namespace vaxo
