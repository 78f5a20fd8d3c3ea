/*
 * Opens paths below a held directory descriptor without crossing symbolic links or climbing out of
 * it. open_beneath first asks openat2 to enforce this. Only when that call is missing or forbidden
 * does it walk the components one openat at a time. components_below turns a full path into the
 * component list these take.
 */
#include "core/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths.h"

namespace vaxo {

namespace {

// One component at a time, never through a link; the last one opened with `flags`.
UniqueFd walk_no_follow(int dir_fd, const std::vector<std::string> &names, int flags) {
    // Works on a duplicate, so the resets below never close the caller's dir_fd; a failed
    // duplicate ends the loop at once.
    UniqueFd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; i < names.size() && current.ok(); ++i) {
        bool last = i + 1 == names.size();
        // Intermediate components open as O_PATH, which needs no read permission. The fstat check
        // catches a link that O_PATH with O_NOFOLLOW opens as itself.
        current.reset(::openat(current.get(), names[i].c_str(), (last ? flags : O_PATH) | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (current.ok() && (::fstat(current.get(), &info) != 0 || S_ISLNK(info.st_mode))) {
            current.reset();
            errno = ELOOP;
        }
    }
    // With no names the loop never ran, so the duplicate is reopened as "." with the requested
    // flags.
    if (current.ok() && names.empty())
        current.reset(::openat(current.get(), ".", flags | O_CLOEXEC));
    return current;
}

}  // namespace

std::optional<std::vector<std::string>> components_below(const std::string &root, const std::string &path) {
    auto base = path_components(root);
    auto parts = path_components(path);
    // Example: root a/b with path a/b/c/d gives {c, d}, path a gives none, and path a/b gives an
    // empty list.
    if (parts.size() < base.size())
        return std::nullopt;
    for (size_t i = 0; i < base.size(); ++i)
        if (parts[i] != base[i])
            return std::nullopt;
    return std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(base.size()), parts.end());
}

UniqueFd open_beneath(int dir_fd, const std::vector<std::string> &names, int flags) {
    std::string relative;
    for (const std::string &name : names) {
        // Names are checked before either route, so the fallback walk never sees "..", an empty
        // name or one holding a slash.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos) {
            errno = EINVAL;
            return UniqueFd();
        }
        relative += (relative.empty() ? "" : "/") + name;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dir_fd, relative.empty() ? "." : relative.c_str(), &how, sizeof how);
    if (fd >= 0)
        return UniqueFd(static_cast<int>(fd));
    if (errno == ENOSYS || errno == EPERM)  // no openat2 here (or a filter forbids it)
        return walk_no_follow(dir_fd, names, flags);
    // Any other failure, such as meeting a link or escaping the directory, returns with openat2's
    // errno.
    return UniqueFd();
}

}  // namespace vaxo
