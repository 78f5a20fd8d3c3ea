/*
 * Holds a granted directory open as an O_PATH descriptor and checks paths against that held
 * descriptor. hold_directory shares one descriptor per device and inode through a process-wide map
 * of weak references, so the descriptor closes once the last holder lets go. root_still_at reopens
 * the root path without following a final link and compares identities, and reachable_beneath
 * walks the path's components below the root through open_beneath.
 */
#include "agent_api/methods/scope_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <utility>

#include "core/beneath.h"
#include "core/guarded.h"

namespace vaxo {

namespace {

// A negative descriptor, a failing fstat or anything but a directory gives no identity, so a
// failed open in the callers simply reads as no match.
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
    // A directory still held by another grant is that very directory (its identity cannot have
    // passed to another meanwhile): its descriptor is shared.
    using Key = std::pair<dev_t, ino_t>;
    // Expired entries are swept on each call, so the map only holds directories that some grant
    // still keeps open.
    static Guarded<std::map<Key, std::weak_ptr<const UniqueFd>>> held{"held directories lock poisoned"};
    Key key{identity->device, identity->inode};
    auto shared = held.with_locked([&](std::map<Key, std::weak_ptr<const UniqueFd>> &map) {
        std::erase_if(map, [](const auto &entry) { return entry.second.expired(); });
        // For a new key, map[key] inserts an empty weak_ptr whose lock gives null, so control
        // falls through to storing the fresh descriptor.
        if (auto existing = map[key].lock())
            return existing;
        auto fresh = std::make_shared<const UniqueFd>(std::move(fd));
        map[key] = fresh;
        return fresh;
    });
    // If the locked map reports an error, the hold falls back to a descriptor of its own that no
    // other grant shares.
    if (shared.is_error())
        return HeldDirectory{std::make_shared<const UniqueFd>(std::move(fd)), *identity};
    return HeldDirectory{shared.release_value(), *identity};
}

bool root_still_at(int root_fd, const std::string &root) {
    if (root.find('\0') != std::string::npos)
        return false;
    // O_NOFOLLOW makes the open fail when the root's final component has become a link, so the
    // comparison then reports false.
    UniqueFd now_there(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto there = identity_of_directory(now_there.get());
    auto held = identity_of_directory(root_fd);
    return there && held && there->device == held->device && there->inode == held->inode;
}

bool reachable_beneath(int root_fd, const std::string &root, const std::string &resolved, bool parent_only) {
    auto names = components_below(root, resolved);
    if (!names)
        return false;
    // For an output not made yet, the last name is dropped so only its parent must be reachable;
    // an empty list, meaning the root itself, stays as it is.
    if (parent_only && !names->empty())
        names->pop_back();
    return open_beneath(root_fd, *names, O_PATH).ok();
}

}  // namespace vaxo
