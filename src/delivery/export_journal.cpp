#include "delivery/export_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/encoding.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

constexpr const char *kRecordSuffix = ".pending";

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The paths of one record: NUL-terminated entries (a path never holds a NUL byte).
std::vector<std::string> record_entries(int fd) {
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(got));
    std::vector<std::string> paths;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        paths.push_back(bytes.substr(start, end - start));
    return paths;  // an entry cut short by a kill has no terminator and is skipped
}

bool is_export_temporary(const std::string &path) {
    auto name = file_name(path);
    return path.size() > 1 && path[0] == '/' && name && name->rfind(kExportTemporaryPrefix, 0) == 0;
}

}  // namespace

Result<std::unique_ptr<ExportJournal>> ExportJournal::begin(const std::string &directory) {
    if (auto made = create_directories(directory); made.is_error())
        return make_error("create export record directory " + lossy_utf8(directory) + ": " + made.error());
    auto bytes = TRY(secure_random_bytes(8));
    std::string path = join_path(directory, hex_lower(bytes.data(), bytes.size()) + kRecordSuffix);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return make_error("create export record " + lossy_utf8(path) + ": " + os_message(errno));
    // Held until the export ends: the start-up clean-up leaves a locked record alone.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        unlink(path.c_str());
        return make_error("lock export record " + lossy_utf8(path) + ": " + os_message(e));
    }
    return std::unique_ptr<ExportJournal>(new ExportJournal(path, fd));
}

ExportJournal::~ExportJournal() {
    unlink(m_path.c_str());
    close(m_fd);
}

Status ExportJournal::note(const std::string &path) {
    std::string entry = path;
    entry.push_back('\0');
    if (!write_all(m_fd, entry.data(), entry.size()))
        return make_error("write export record " + lossy_utf8(m_path) + ": " + os_message(errno));
    return {};
}

size_t remove_abandoned_export_copies(const std::string &directory) {
    DIR *dir = opendir(directory.c_str());
    if (!dir)
        return 0;
    std::vector<std::string> records;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (ends_with(name, kRecordSuffix))
            records.push_back(join_path(directory, name));
    }
    closedir(dir);

    size_t removed = 0;
    for (const std::string &record : records) {
        int fd = open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // A live export holds its record's lock; one that ended cleanly has unlinked it.
        struct stat held, linked;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &held) != 0 || lstat(record.c_str(), &linked) != 0 ||
            held.st_ino != linked.st_ino || held.st_dev != linked.st_dev) {
            close(fd);
            continue;
        }
        for (const std::string &path : record_entries(fd)) {
            struct stat st;
            if (!is_export_temporary(path) || lstat(path.c_str(), &st) != 0)
                continue;
            if (auto gone = remove_path(path); gone.ok())
                ++removed;
            else
                diagnostic("cannot remove abandoned export copy: " + gone.error());
        }
        unlink(record.c_str());
        close(fd);
    }
    return removed;
}

}  // namespace vaxo
