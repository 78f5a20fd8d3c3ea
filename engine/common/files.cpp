/*
 * Provides path-text helpers, file-system queries that report failure as a value or as false
 * rather than by exception, and descriptor loops that finish whole reads and writes. Error texts
 * name only the final component of a path. write_text_file builds on write_fully. The descriptor
 * loops retry after EINTR and after short transfers, and the writing loops cap each system call at
 * kWritePiece bytes.
 */
#include "engine/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vaxo::engine {

namespace fs = std::filesystem;

// Only the text after the last slash is searched, so a dot in a folder name gives no extension:
// "a.d/name" yields "", and so does ".profile", whose only dot is at the start.
std::string extension_of(const std::string &path) {
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// A dot at or before name_start lies in a folder or opens a hidden name, so the extension is
// appended instead. "a.d/x" with "bin" gives "a.d/x.bin", "x.glb" gives "x.bin", and ".cfg" gives
// ".cfg.bin".
std::string replace_extension(const std::string &path, const std::string &ext) {
    const auto slash = path.find_last_of('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || dot <= name_start) return path + "." + ext;
    return path.substr(0, dot + 1) + ext;
}

// Only the ASCII letters A to Z are folded; every other byte, including those of multibyte UTF-8
// characters, passes unchanged.
std::string lower_ascii(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string os_error(int err) { return std::strerror(err); }

Status remove_path(const fs::path &path) {
    std::error_code ec;
    // symlink_status looks at a link itself rather than its target, so a link is removed as a file
    // and remove_all never descends through it.
    const auto status = fs::symlink_status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return {};
        return make_error("inspect " + path.filename().string() + ": " + ec.message());
    }
    // A missing path counts as success whether it is reported as an error code or as a not_found
    // type.
    if (status.type() == fs::file_type::not_found) return {};
    if (status.type() == fs::file_type::directory) {
        fs::remove_all(path, ec);
    } else {
        fs::remove(path, ec);
    }
    if (ec) return make_error("remove " + path.filename().string() + ": " + ec.message());
    return {};
}

Result<std::uint64_t> file_bytes(const fs::path &path) {
    struct stat st {};
    // stat follows a final link, so the size is that of the target.
    if (::stat(path.c_str(), &st) != 0) return make_error(path.filename().string() + ": " + os_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

bool is_file(const fs::path &path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_dir(const fs::path &path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// When pread answers 0 before all bytes arrive, the end of the file was reached. For example,
// asking for 100 bytes at offset 950 of a 1000-byte file reads 50 bytes, then gets 0 and answers
// false with EIO.
bool read_fully_at(int fd, void *into, std::size_t bytes, std::uint64_t offset) {
    auto *at = static_cast<char *>(into);
    while (bytes > 0) {
        const ssize_t n = ::pread(fd, at, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        at += n;
        bytes -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

namespace {

// Larger writes into the page cache cost up to twenty times the processor time per byte at times
// (the kernel finding room for large folios); pieces of this size cost the same every time.
constexpr std::size_t kWritePiece = 256 << 10;

}  // namespace

bool write_fully(int fd, const void *data, std::size_t bytes) {
    const auto *at = static_cast<const char *>(data);
    while (bytes > 0) {
        // A 1 MiB buffer goes out as at least four calls of 262144 bytes each.
        const ssize_t n = ::write(fd, at, std::min(bytes, kWritePiece));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        at += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_fully_at(int fd, const void *data, std::size_t bytes, std::uint64_t offset) {
    const auto *at = static_cast<const char *>(data);
    while (bytes > 0) {
        const ssize_t n = ::pwrite(fd, at, std::min(bytes, kWritePiece), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        at += n;
        bytes -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

Status write_text_file(const fs::path &path, std::string_view text) {
    // O_TRUNC replaces an existing file, and O_NOFOLLOW makes the open fail when the final
    // component is a link. The mode 0666 is further narrowed by the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return make_error("write " + path.filename().string() + ": " + os_error(errno));
    if (!write_fully(fd, text.data(), text.size())) {
        // errno is saved first because close could overwrite it.
        const int err = errno;
        ::close(fd);
        return make_error("write " + path.filename().string() + ": " + os_error(err));
    }
    // A close failure is reported too, since a deferred write error may surface only there.
    if (::close(fd) != 0) return make_error("write " + path.filename().string() + ": " + os_error(errno));
    return {};
}

Result<std::string> read_text_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error("cannot read " + path.filename().string() + ": " + os_error(errno));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // Only bad() on the input counts as a failure, so an empty file yields an empty text.
    if (in.bad()) return make_error("cannot read " + path.filename().string());
    return buffer.str();
}

}  // namespace vaxo::engine
