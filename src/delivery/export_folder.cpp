/*
 * Holds an open descriptor of a destination folder's nearest existing ancestor, along with the
 * names still missing below it, so later work resolves names from that descriptor rather than from
 * the path. enter walks those names and a relative path down from the held descriptor, creating
 * folders on request. still_at_path reopens the path to check that it still names a given
 * directory.
 */
#include "delivery/export_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/paths.h"
#include "delivery/export_refusal.h"

namespace vaxo {

ExportFolder::ExportFolder(UniqueFd fd, std::string path, Reopen reopen)
    : m_base(std::move(fd)), m_path(std::move(path)), m_reopen(std::move(reopen)) {}

Result<ExportFolder> ExportFolder::of_path(const std::string &path) {
    if (path.find('\0') != std::string::npos)
        return make_error(os_message(EINVAL));  // every call would stop at the NUL and name another folder
    Reopen reopen = [path] { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); };
    std::vector<std::string> missing;
    std::string existing = path;
    // Example: for /a/b/c where only /a exists, c and then b fail with ENOENT and /a opens, so the
    // missing names become b, c, outermost first. Any other error, or a path with no name or
    // parent left, ends the walk.
    while (true) {
        UniqueFd fd(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.ok()) {
            ExportFolder folder(std::move(fd), path, std::move(reopen));
            folder.m_missing.assign(missing.rbegin(), missing.rend());
            return folder;
        }
        int error = errno;
        auto name = file_name(existing);
        if (error != ENOENT || !name || !has_parent(existing))
            return destination_failure(error);
        missing.push_back(*name);
        existing = parent_dir(existing);
    }
}

Result<std::optional<UniqueFd>> ExportFolder::enter(const std::string &relative, bool create) const {
    std::vector<std::string> names = m_missing;
    for (const std::string &name : path_components(relative))
        if (name != ".")
            names.push_back(name);
    UniqueFd current(fcntl(m_base.get(), F_DUPFD_CLOEXEC, 0));
    if (!current.ok())
        return make_error(os_message(errno));
    for (const std::string &name : names) {
        if (name == "/" || name.find('\0') != std::string::npos)
            return make_error(os_message(EINVAL));
        // An existing entry is accepted, and O_NOFOLLOW then refuses a link in its place. Without
        // create, a missing entry answers an empty optional instead of an error.
        if (create && mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            return destination_failure(errno);
        UniqueFd next(openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) {
            if (!create && errno == ENOENT)
                return std::optional<UniqueFd>();
            return destination_failure(errno);
        }
        current = std::move(next);
    }
    return std::optional<UniqueFd>(std::move(current));
}

bool ExportFolder::still_at_path(FileIdentity identity) const {
    UniqueFd again = m_reopen ? m_reopen() : UniqueFd();
    return again.ok() && identity_of(again.get()) == identity;
}

}  // namespace vaxo
