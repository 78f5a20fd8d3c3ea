/*
 * Creates scope grants. open_scope_grant checks the given path, canonicalises it and picks the
 * directory to hold: the path itself, or a file's parent with the file recorded. It holds that
 * directory open, names the grant with a random id and stores it in the shared scope map, sweeping
 * every grant already past its expiry. open_in_grant later opens paths through the grant's held
 * descriptor rather than by their text.
 */
#include "agent_api/methods/scope_grants.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/beneath.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"

namespace vaxo {

Result<std::string> new_scope_id(const RandomFill &fill) {
    // 16 random bytes give the 32 hex digits after the prefix; a failing random source fails the
    // id rather than yielding a weaker one.
    uint8_t bytes[16];
    Status filled = fill(bytes, sizeof bytes);
    if (filled.is_error())
        return in_context("generate scope id: ", filled.failure());
    return "scope-" + hex_lower(bytes, sizeof bytes);
}

UniqueFd open_in_grant(const ScopeGrant &grant, const std::string &path, int flags) {
    auto names = components_below(grant.root, path);
    if (!grant.root_fd || !names) {
        // A grant without a held root, or a path outside the root, gives an empty descriptor with
        // errno EXDEV, as the header promises errno set.
        errno = EXDEV;
        return UniqueFd();
    }
    return open_beneath(grant.root_fd->get(), *names, flags);
}

Result<ScopeTicket> open_scope_grant(Guarded<ScopeMap> &scopes, const std::string &path, int64_t now,
                                     const RandomFill &fill) {
    struct stat info {};
    // A NUL byte would cut the path short at the system call: such a path names no file.
    if (path.find('\0') != std::string::npos)
        return make_error("inspect scope path: " + os_message(EINVAL));
    // lstat, not stat, so a final symbolic link is seen as a link and refused rather than
    // followed.
    if (lstat(path.c_str(), &info) != 0)
        return make_error("inspect scope path: " + os_message(errno));
    if (S_ISLNK(info.st_mode))
        return make_error("scope path must not be a symbolic link");
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
        return make_error("resolve scope path: " + os_message(errno));
    std::string canonical = resolved;
    free(resolved);
    // The canonical path is examined again to learn whether the grant is a directory scope or a
    // file scope.
    if (stat(canonical.c_str(), &info) != 0)
        return make_error("inspect resolved scope path: " + os_message(errno));

    ScopeGrant grant;
    if (S_ISDIR(info.st_mode)) {
        grant.root = canonical;
    } else {
        if (!has_parent(canonical))
            return make_error("scope file has no parent directory");
        grant.root = parent_dir(canonical);
        grant.file = canonical;
    }
    auto held = hold_directory(grant.root);
    if (!held)
        return make_error("inspect resolved scope path: " + os_message(errno));
    grant.root_fd = std::move(held->fd);
    std::string scope_id = TRY(new_scope_id(fill));
    // E.g. now 1000 gives expires_at 2800; the sweep below removes only grants with expires_at
    // below now, so a grant still counts at its exact expiry second.
    grant.expires_at = now + kScopeLifetimeSeconds;
    TRY(scopes.with_locked([&](ScopeMap &map) {
        std::erase_if(map, [&](const auto &entry) { return entry.second.expires_at < now; });
        // A scope id already present would be overwritten; the random id makes that unlikely.
        map[scope_id] = grant;
    }));
    return ScopeTicket{scope_id, grant.expires_at};
}

}  // namespace vaxo
