/*
 * Turns POSIX file calls into whole-file and tail reads, plain and fsync'd writes, recursive
 * directory creation and file-kind queries, with os_message converting errno into text. The reads
 * share read_all_and_close and the writes share write_all_and_close; each closes the descriptor on
 * every path. Every open uses O_CLOEXEC, so started engines inherit no descriptors.
 * write_file_durably and sync_folder answer raw errno numbers, 0 on success, instead of a Result.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/paths.h"

namespace vaxo {

std::string os_message(int code) {
    char buffer[256];
    // GNU strerror_r answers a pointer that may or may not be the buffer.
    const char *text = strerror_r(code, buffer, sizeof buffer);
    // Copied out so the answer stays valid once the local buffer is gone.
    return std::string(text);
}

namespace {
// Reads an open descriptor to its end and closes it; `size_hint` reserves room up front. More
// than `limit` bytes fail with EFBIG.
Result<std::string> read_all_and_close(int fd, size_t size_hint, size_t limit = SIZE_MAX) {
    std::string out;
    // Capped at the limit so a large size hint cannot reserve more than may be read.
    out.reserve(std::min(size_hint, limit));
    char buffer[65536];
    while (true) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            close(fd);
            return make_error(os_message(e));
        }
        if (got == 0)
            break;
        // Subtracting avoids overflow because out.size() never exceeds limit: with limit 10 and 8
        // bytes held, a 3-byte read fails since 3 > 2.
        if (static_cast<size_t>(got) > limit - out.size()) {
            close(fd);
            return Error{os_message(EFBIG), kFileTooLargeCode};
        }
        out.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return out;
}
}  // namespace

Result<std::string> read_file(const std::string &path) { return read_file_at(AT_FDCWD, path); }

Result<std::string> read_file_at(int dir, const std::string &name) {
    int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return make_error(os_message(errno));
    struct stat st;
    // The size only sets the reservation; a pipe, device or failed fstat reserves nothing, and the
    // file is still read to its end with no limit.
    size_t size_hint = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    return read_all_and_close(fd, size_hint);
}

Result<std::string> read_regular_file_no_follow(const std::string &path) {
    return read_regular_file_no_follow(path, SIZE_MAX);
}

Result<std::string> read_regular_file_no_follow(const std::string &path, size_t limit) {
    // O_NONBLOCK: opening a FIFO found at the name must not wait for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return make_error(os_message(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return make_error(os_message(e));
    }
    // Checked through the descriptor, so the answer describes the object actually opened, not
    // whatever the name points to later.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return make_error(os_message(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    }
    // Refused early from the measured size; the read still enforces the limit, since the file can
    // grow after fstat.
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit) {
        close(fd);
        return Error{os_message(EFBIG), kFileTooLargeCode};
    }
    return read_all_and_close(fd, 0, limit);
}

Result<FileTail> read_file_tail(const std::string &path, size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return make_error(os_message(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return make_error(os_message(e));
    }
    FileTail tail;
    tail.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // A 100-byte file with limit 30 is read from offset 70; a file no longer than the limit is
    // read from 0.
    uint64_t offset = tail.size > limit ? tail.size - limit : 0;
    tail.bytes.resize(static_cast<size_t>(tail.size - offset));
    size_t filled = 0;
    while (filled < tail.bytes.size()) {
        ssize_t got = pread(fd, tail.bytes.data() + filled, tail.bytes.size() - filled, static_cast<off_t>(offset + filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int e = errno;
            close(fd);
            return make_error(os_message(e));
        }
        if (got == 0)
            break;  // cut short since it was measured
        filled += static_cast<size_t>(got);
    }
    close(fd);
    // Trimmed when the file shrank after fstat; `size` still holds the length measured at open.
    tail.bytes.resize(filled);
    return tail;
}

namespace {
// Writes all bytes to an open descriptor (flushed to disk first with `flush`) and closes it.
Status write_all_and_close(int fd, std::string_view bytes, bool flush = false) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            close(fd);
            return make_error(os_message(e));
        }
        written += static_cast<size_t>(n);
    }
    // The flush happens before close so its failure is reported and the descriptor is still
    // closed.
    if (flush && fsync(fd) != 0) {
        int e = errno;
        close(fd);
        return make_error(os_message(e));
    }
    if (close(fd) != 0)
        return make_error(os_message(errno));
    return {};
}
}  // namespace

Status write_file(const std::string &path, std::string_view bytes, unsigned int mode) {
    // The mode applies only when the file is created; an existing file keeps its permissions, is
    // truncated, and a symbolic link at the name is followed.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return make_error(os_message(errno));
    return write_all_and_close(fd, bytes);
}

int write_file_durably(const std::string &path, std::string_view bytes, bool exclusive, unsigned int mode) {
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd = open(path.c_str(), flags, static_cast<mode_t>(mode));
    if (fd < 0)
        return errno;
    int failed = 0;
    // The first error other than EINTR ends the loop and is kept; close still runs afterwards.
    for (size_t written = 0; written < bytes.size() && failed == 0;) {
        ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n >= 0)
            written += static_cast<size_t>(n);
        else if (errno != EINTR)
            failed = errno;
    }
    if (failed == 0 && fsync(fd) != 0)
        failed = errno;
    if (close(fd) != 0 && failed == 0)
        failed = errno;
    if (failed != 0)
        return failed;
    // The folder is flushed too so the file's entry reaches the disk; its errno becomes this
    // call's answer.
    return sync_folder(parent_dir(path));
}

int sync_folder(const std::string &folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int failed = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return failed;
}

Status overwrite_file_at(int dir, const std::string &name, std::string_view bytes, bool flush) {
    // No O_CREAT: a missing entry fails instead of being created.
    int fd = openat(dir, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return make_error(os_message(errno));
    return write_all_and_close(fd, bytes, flush);
}

std::optional<FileIdentity> identity_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<FileIdentity> identity_at(int dir, const std::string &name) {
    struct stat st;
    // A name with an embedded NUL is refused, since the C call would see only its front part.
    if (name.find('\0') != std::string::npos || fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

Status create_directories(const std::string &path, unsigned int mode) {
    if (path.empty())
        return {};
    // The folder is made first and its parents only when one is missing: a new job folder under an
    // existing tree costs one call, not a look at every level.
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0)
        return {};
    struct stat st;
    if (errno == EEXIST) {
        // stat follows links, so a link to a directory counts as existing; any other object at the
        // path fails as EEXIST.
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return {};
        return make_error(os_message(EEXIST));
    }
    // Only ENOENT for a path that has a parent leads to making parents; every other failure is
    // returned.
    if (errno != ENOENT || !has_parent(path))
        return make_error(os_message(errno));
    std::string parent = parent_dir(path);
    // Recursion stops at the path itself, "." and "/": for a/b/c with a missing, it makes a, then
    // a/b, then a/b/c.
    if (parent != path && parent != "." && parent != "/")
        TRY(create_directories(parent, mode));
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0)
        return {};
    // EEXIST here means the directory appeared after the parents were made; it is accepted only if
    // it is a directory.
    if (errno != EEXIST)
        return make_error(os_message(errno));
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return make_error(os_message(ENOTDIR));
    return {};
}

namespace {
FileKind kind_of(int rc, const struct stat &st) {
    if (rc != 0)
        return errno == ENOENT || errno == ENOTDIR ? FileKind::Missing : FileKind::Unreadable;
    if (S_ISREG(st.st_mode))
        return FileKind::File;
    if (S_ISDIR(st.st_mode))
        return FileKind::Directory;
    if (S_ISLNK(st.st_mode))
        return FileKind::Symlink;
    return FileKind::Other;
}
}  // namespace

FileKind file_kind(const std::string &path) {
    // A text with a NUL byte names no file (the C call would see only its front part).
    if (path.find('\0') != std::string::npos)
        return FileKind::Unreadable;
    struct stat st;
    int rc = stat(path.c_str(), &st);
    return kind_of(rc, st);
}

FileKind file_kind_no_follow(const std::string &path) {
    if (path.find('\0') != std::string::npos)
        return FileKind::Unreadable;
    struct stat st;
    // lstat describes the link itself, so a final symbolic link yields Symlink, not its target's
    // kind.
    int rc = lstat(path.c_str(), &st);
    return kind_of(rc, st);
}

void diagnostic(std::string_view text) {
    std::string line = "REDOVovaziviz ";
    line += text;
    line += '\n';
    // The line is built whole before writing; a failed or short write is dropped, having nowhere
    // to be reported.
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

}  // namespace vaxo
