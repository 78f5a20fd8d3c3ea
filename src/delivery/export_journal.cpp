#include "delivery/export_journal.h"

#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/encoding.h"
#include "core/ids.h"
#include "core/paths.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

constexpr const char *kRecordSuffix = ".pending";

// A record is a sequence of NUL-terminated fields (a path never holds a NUL byte). Each entry
// starts with its kind; an entry cut short by a kill is incomplete and skipped. Records written
// before kinds existed hold bare absolute paths, each a temporary copy.
constexpr const char *kExportId = "E";
constexpr const char *kTemporary = "T";
constexpr const char *kPlacement = "P";
constexpr const char *kSetAside = "S";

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

struct Entry {
    std::string kind;
    std::string target;  // the target, or the original of an entry set aside (empty for a temporary)
    std::string hidden;  // the hidden name
    FileIdentity copy;
    FileIdentity folder;
};

struct Record {
    std::string export_id;
    std::vector<Entry> entries;
};

std::optional<uint64_t> number(const std::string &text) {
    uint64_t value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end)
        return std::nullopt;
    return value;
}

std::optional<FileIdentity> identity_fields(const std::string &device, const std::string &inode) {
    auto dev = number(device);
    auto ino = number(inode);
    if (!dev || !ino)
        return std::nullopt;
    return FileIdentity{static_cast<dev_t>(*dev), static_cast<ino_t>(*ino)};
}

Record read_record(int fd) {
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(got));
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        fields.push_back(bytes.substr(start, end - start));

    Record record;
    for (size_t i = 0; i < fields.size();) {
        const std::string &kind = fields[i];
        auto has = [&](size_t count) { return i + count < fields.size(); };
        if (!kind.empty() && kind[0] == '/') {
            record.entries.push_back({kTemporary, {}, kind, {}, {}});
            i += 1;
        } else if (kind == kExportId && has(1)) {
            record.export_id = fields[i + 1];
            i += 2;
        } else if (kind == kTemporary && has(1)) {
            record.entries.push_back({kTemporary, {}, fields[i + 1], {}, {}});
            i += 2;
        } else if (kind == kPlacement && has(6)) {
            auto copy = identity_fields(fields[i + 3], fields[i + 4]);
            auto folder = identity_fields(fields[i + 5], fields[i + 6]);
            if (!copy || !folder)
                break;
            record.entries.push_back({kPlacement, fields[i + 1], fields[i + 2], *copy, *folder});
            i += 7;
        } else if (kind == kSetAside && has(4)) {
            auto folder = identity_fields(fields[i + 3], fields[i + 4]);
            if (!folder)
                break;
            record.entries.push_back({kSetAside, fields[i + 1], fields[i + 2], {}, *folder});
            i += 5;
        } else {
            break;  // cut short, or not a record of ours
        }
    }
    return record;
}

bool is_hidden_name(const std::string &name) { return name.rfind(kExportTemporaryPrefix, 0) == 0; }

bool is_export_temporary(const std::string &path) {
    auto name = file_name(path);
    return path.size() > 1 && path[0] == '/' && name && is_hidden_name(*name);
}

// Settles the entries of one abandoned export; whether every step that had something to do did it.
class Settling {
public:
    explicit Settling(bool recorded) : m_recorded(recorded) {}

    void placement(const Entry &entry) {
        Folder folder = open_folder(entry);
        if (!folder.fd.ok())
            return;
        auto target = identity_at(folder.fd.get(), folder.target);
        auto hidden = identity_at(folder.fd.get(), folder.hidden);
        const bool target_is_copy = target && *target == entry.copy;
        const bool hidden_is_copy = hidden && *hidden == entry.copy;
        const bool hidden_is_original = hidden && !hidden_is_copy;
        if (m_recorded && target_is_copy) {
            if (hidden_is_original)
                remove(folder, folder.hidden, entry.hidden);  // the entry the export replaced
            return;
        }
        if (target_is_copy && hidden_is_original) {
            // The copy stands at the target and the old entry beside it: exchange them back.
            if (renameat2(folder.fd.get(), folder.hidden.c_str(), folder.fd.get(), folder.target.c_str(),
                          RENAME_EXCHANGE) == 0) {
                ++m_count;
                remove(folder, folder.hidden, entry.hidden);
                return;
            }
            if (errno != EINVAL && errno != ENOSYS)
                return failed("put back replaced output " + lossy_utf8(entry.target) + ": " + os_message(errno));
            if (!remove(folder, folder.target, entry.target))
                return;
            target.reset();
        } else if (target_is_copy) {
            remove(folder, folder.target, entry.target);  // it replaced nothing
            return;
        }
        if (!target && hidden_is_original) {
            if (renameat2(folder.fd.get(), folder.hidden.c_str(), folder.fd.get(), folder.target.c_str(),
                          RENAME_NOREPLACE) != 0 &&
                ((errno != EINVAL && errno != ENOSYS) ||
                 renameat(folder.fd.get(), folder.hidden.c_str(), folder.fd.get(), folder.target.c_str()) != 0))
                return failed("put back replaced output " + lossy_utf8(entry.target) + ": " + os_message(errno));
            ++m_count;
        } else if (hidden_is_copy) {
            remove(folder, folder.hidden, entry.hidden);  // never placed
        }
    }

    void set_aside(const Entry &entry) {
        Folder folder = open_folder(entry);
        if (!folder.fd.ok() || !identity_at(folder.fd.get(), folder.hidden))
            return;
        if (m_recorded) {
            remove(folder, folder.hidden, entry.hidden);
            return;
        }
        if (identity_at(folder.fd.get(), folder.target))
            return;
        if (renameat2(folder.fd.get(), folder.hidden.c_str(), folder.fd.get(), folder.target.c_str(),
                      RENAME_NOREPLACE) != 0)
            return failed("put back replaced output " + lossy_utf8(entry.target) + ": " + os_message(errno));
        ++m_count;
    }

    void temporary(const std::string &path) {
        struct stat st;
        if (!is_export_temporary(path) || lstat(path.c_str(), &st) != 0)
            return;
        if (auto gone = remove_path(path); gone.ok())
            ++m_count;
        else
            failed("cannot remove abandoned export copy: " + gone.error());
    }

    size_t count() const { return m_count; }
    bool settled() const { return m_settled; }

private:
    struct Folder {
        UniqueFd fd;
        std::string target;
        std::string hidden;
    };

    // The folder of an entry, when it is still the folder the export wrote into.
    static Folder open_folder(const Entry &entry) {
        Folder folder;
        auto target = file_name(entry.target);
        auto hidden = file_name(entry.hidden);
        if (!target || !hidden || !is_hidden_name(*hidden) || parent_dir(entry.target) != parent_dir(entry.hidden))
            return folder;
        folder.fd.reset(open(parent_dir(entry.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.fd.ok() && identity_of(folder.fd.get()) != entry.folder)
            folder.fd.reset();  // another folder stands at that path now: nothing of the export is there
        folder.target = *target;
        folder.hidden = *hidden;
        return folder;
    }

    bool remove(const Folder &folder, const std::string &name, const std::string &shown) {
        if (auto gone = remove_path_at(folder.fd.get(), name, shown); gone.is_error()) {
            failed("cannot settle abandoned export: " + gone.error());
            return false;
        }
        ++m_count;
        return true;
    }

    void failed(const std::string &text) {
        diagnostic(text);
        m_settled = false;
    }

    bool m_recorded;
    size_t m_count = 0;
    bool m_settled = true;
};

}  // namespace

Result<std::unique_ptr<ExportJournal>> ExportJournal::begin(const std::string &directory,
                                                            const std::string &export_id) {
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
    std::unique_ptr<ExportJournal> journal(new ExportJournal(path, fd));
    TRY(journal->append({kExportId, export_id}));
    return journal;
}

ExportJournal::~ExportJournal() {
    unlink(m_path.c_str());
    close(m_fd);
}

Status ExportJournal::append(std::initializer_list<std::string> fields) {
    std::string entry;
    for (const std::string &field : fields) {
        entry += field;
        entry.push_back('\0');
    }
    if (!write_all(m_fd, entry.data(), entry.size()))
        return make_error("write export record " + lossy_utf8(m_path) + ": " + os_message(errno));
    return {};
}

Status ExportJournal::note_temporary(const std::string &path) { return append({kTemporary, path}); }

Status ExportJournal::note_placement(const std::string &target, const std::string &hidden, FileIdentity copy,
                                     FileIdentity folder) {
    return append({kPlacement, target, hidden, std::to_string(copy.device), std::to_string(copy.inode),
                   std::to_string(folder.device), std::to_string(folder.inode)});
}

Status ExportJournal::note_set_aside(const std::string &original, const std::string &hidden, FileIdentity folder) {
    return append({kSetAside, original, hidden, std::to_string(folder.device), std::to_string(folder.inode)});
}

Status ExportJournal::flush() {
    if (fdatasync(m_fd) != 0)
        return make_error("write export record " + lossy_utf8(m_path) + ": " + os_message(errno));
    if (!m_directory_synced) {
        // The record's own name, so that it is found after a power cut.
        UniqueFd directory(open(parent_dir(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory.ok() || fsync(directory.get()) != 0)
            return make_error("write export record " + lossy_utf8(m_path) + ": " + os_message(errno));
        m_directory_synced = true;
    }
    return {};
}

size_t settle_abandoned_exports(const std::string &directory, const ExportRecordedCheck &recorded) {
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

    size_t count = 0;
    for (const std::string &path : records) {
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.ok())
            continue;
        // A live export holds its record's lock; one that ended cleanly has unlinked it.
        struct stat held, linked;
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || fstat(fd.get(), &held) != 0 ||
            lstat(path.c_str(), &linked) != 0 || held.st_ino != linked.st_ino || held.st_dev != linked.st_dev)
            continue;
        Record record = read_record(fd.get());
        std::optional<bool> done = record.export_id.empty() ? std::optional<bool>(false) : recorded(record.export_id);
        if (!done) {
            diagnostic("an unfinished export is settled at a later start: its log cannot be read now");
            continue;
        }
        Settling settling(*done);
        // Last step first, so that an entry moved twice (aside, then back) ends where it began.
        for (auto it = record.entries.rbegin(); it != record.entries.rend(); ++it) {
            if (it->kind == kPlacement)
                settling.placement(*it);
            else if (it->kind == kSetAside)
                settling.set_aside(*it);
        }
        for (const Entry &entry : record.entries) {
            if (entry.kind != kTemporary)
                continue;
            bool placed = false;  // a copy's temporary name holds the replaced entry after an exchange
            for (const Entry &other : record.entries)
                placed = placed || (other.kind == kPlacement && other.hidden == entry.hidden);
            if (!placed)
                settling.temporary(entry.hidden);
        }
        count += settling.count();
        if (settling.settled())
            unlink(path.c_str());
    }
    return count;
}

}  // namespace vaxo
