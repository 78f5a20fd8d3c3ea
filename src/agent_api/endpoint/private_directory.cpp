#include "agent_api/endpoint/private_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

namespace vaxo::agent_api {

Status make_private_directory(const std::string &path, const std::string &create_step, const std::string &secure_step) {
    if (Status made = create_directories(path); made.is_error())
        return in_context(create_step, made.failure());
    // Opened without following a final link, so the checks and the mode change concern the very
    // directory found, not whatever a link at the path would lead to.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        struct stat link {};
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return make_error(secure_step + path + " is a symbolic link");
        return make_error(secure_step + os_message(error));
    }
    struct stat info {};
    Status outcome;
    if (::fstat(fd, &info) != 0)
        outcome = make_error(secure_step + os_message(errno));
    else if (info.st_uid != ::geteuid())
        outcome = make_error(secure_step + path + " is owned by another user");
    else if (::fchmod(fd, 0700) != 0)
        outcome = make_error(secure_step + os_message(errno));
    ::close(fd);
    return outcome;
}

}  // namespace vaxo::agent_api
