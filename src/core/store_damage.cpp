/*
 * Records, in a file beside a database, that the database was found damaged and why, and reads
 * that record back. mark_store_damaged creates the mark only when it is absent, writes the cause,
 * and syncs both the file and its folder; store_damage_mark returns the stored text, or nothing
 * when the mark cannot be read.
 */
#include "core/store_damage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/paths.h"

namespace vaxo {

std::string damage_mark_path(const std::string &database_path) { return database_path + "-damage"; }

void mark_store_damaged(const std::string &database_path, const std::string &cause) {
    const std::string mark = damage_mark_path(database_path);
    // The first cause is kept: it is the one the next start tells of.
    int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) {
        // EEXIST means an earlier cause already marked the file, so it is not reported as a
        // failure.
        if (errno != EEXIST)
            diagnostic("cannot mark the damaged store " + database_path + ": " + os_message(errno));
        return;
    }
    bool written = ::write(fd, cause.data(), cause.size()) == static_cast<ssize_t>(cause.size()) && fsync(fd) == 0;
    // Saved before close, which may overwrite errno.
    int saved = errno;
    close(fd);
    // The mark's name is on the disk with its folder.
    int dir = ::open(parent_dir(mark).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        written = fsync(dir) == 0 && written;
        close(dir);
    }
    if (!written)
        diagnostic("cannot mark the damaged store " + database_path + ": " + os_message(saved));
    diagnostic("the store " + database_path + " is damaged (" + cause + "); it is kept aside at the next start");
}

std::optional<std::string> store_damage_mark(const std::string &database_path) {
    auto cause = read_file(damage_mark_path(database_path));
    // A missing mark and an unreadable one both read as unmarked.
    if (cause.is_error())
        return std::nullopt;
    return cause.release_value();
}

}  // namespace vaxo
