/*
 * Writes and reads back the record file of one export. begin creates a uniquely named record,
 * takes an exclusive flock on it and writes the export id as the first entry. Each note_ method
 * appends one entry of NUL-terminated fields in a single write, and flush makes those entries
 * durable, syncing the parent folder once so that the record's name is kept as well.
 * read_export_record parses the bytes back into an ExportRecord, accepting both the current and
 * the older entry kinds, and it stops at the first entry it cannot read in full. The destructor
 * removes the record before closing it.
 */
#include "delivery/export_journal.h"

#include <charconv>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/encoding.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/paths.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

// A record is a sequence of NUL-terminated fields (a path never holds a NUL byte). Each entry
// starts with its kind. Records of older versions hold "P" and "S" entries with bare device and
// inode numbers and "T" entries (a temporary's path alone), or bare absolute paths, each a
// temporary copy.
constexpr const char *kExportId = "E";
constexpr const char *kOldTemporary = "T";
constexpr const char *kTemporary = "F";
constexpr const char *kContents = "D";  // a folder copy's temporary path, the count, then each entry
// Q entry: the target, the hidden name, the copy's mark, the folder's mark, then the optional mark
// of the displaced entry ("0", or "1" followed by the mark).
constexpr const char *kPlacement = "Q";
// A entry: the original, the hidden name, the folder's mark, then the optional mark of the entry
// that was set aside.
constexpr const char *kSetAside = "A";
constexpr const char *kTold = "N";
// P entry: the target and the hidden name, then bare device and inode numbers of the copy and then
// of the folder, seven fields in all.
constexpr const char *kOldPlacement = "P";
// S entry: the original and the hidden name, then the folder's device and inode numbers, five
// fields in all.
constexpr const char *kOldSetAside = "S";

// Writes every byte, resuming after a short write and retrying a call interrupted by a signal. Any
// other error answers false and leaves errno for the caller's message. Bytes written before the
// failure stay in the file, and a reader later sees them as a cut entry.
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

// Parses a whole field as an unsigned decimal. Empty text, a sign, trailing characters (as in
// "12a") or a value past 64 bits answer none.
std::optional<uint64_t> number(const std::string &text) {
    uint64_t value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end)
        return std::nullopt;
    return value;
}

// A folder or copy as an older version recorded it: its device and inode alone.
std::optional<FileMark> old_identity(const std::string &device, const std::string &inode, char kind) {
    auto dev = number(device);
    auto ino = number(inode);
    if (!dev || !ino)
        return std::nullopt;
    // Only device, inode and kind are set. With neither a birth nor a generation, same_object
    // never proves this mark to be the same object as any other.
    FileMark mark;
    mark.device = static_cast<dev_t>(*dev);
    mark.inode = static_cast<ino_t>(*ino);
    mark.kind = kind;
    return mark;
}

// Appends the fields mark_fields gives (device, inode, kind, birth, generation, size, modified),
// in the order in which mark_from_fields reads them back from the same offset.
void add_mark(std::vector<std::string> &fields, const FileMark &mark) {
    for (std::string &field : mark_fields(mark))
        fields.push_back(std::move(field));
}

// The flag tells the reader whether any mark fields follow: "0" stands alone, "1" is followed by
// the whole mark.
void add_optional_mark(std::vector<std::string> &fields, const std::optional<FileMark> &mark) {
    fields.push_back(mark ? "1" : "0");
    if (mark)
        add_mark(fields, *mark);
}

// Reads the optional mark at `at` (a flag, then the mark); answers the index after it, or none.
std::optional<size_t> optional_mark(const std::vector<std::string> &fields, size_t at, std::optional<FileMark> &mark) {
    // A flag of "0" at `at` answers at + 1 and leaves `mark` untouched. Any other flag than "0" or
    // "1", or a mark that does not parse, answers none, and the caller then treats the entry as
    // cut short.
    if (at >= fields.size())
        return std::nullopt;
    if (fields[at] == "0")
        return at + 1;
    if (fields[at] != "1")
        return std::nullopt;
    mark = mark_from_fields(fields, at + 1);
    if (!mark)
        return std::nullopt;
    return at + 1 + kMarkFields;
}

}  // namespace

// Reads the whole file with pread, each call starting at the number of bytes read so far, so the
// descriptor's offset is never moved. The loop ends at end of file (0) or on an error (-1).
ExportRecord read_export_record(int fd) {
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) > 0)
        bytes.append(buffer, static_cast<size_t>(got));
    // Splits the bytes on NUL. Bytes after the last NUL form no field and are left out; the next
    // step counts them against wholeness.
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        fields.push_back(bytes.substr(start, end - start));

    ExportRecord record;
    // For the record to be whole, the bytes must end on a NUL and the read must have reached end
    // of file. A read error leaves got at -1, so the record is then not whole.
    record.whole = start == bytes.size() && got == 0;
    size_t i = 0;
    while (i < fields.size()) {
        const std::string &kind = fields[i];
        // has(n) means the kind and n more fields are all present, that is, index i + n exists.
        auto has = [&](size_t count) { return i + count < fields.size(); };
        // The oldest form is a bare temporary path. It is tested first, by its leading '/', so
        // such a path is never taken for a kind letter.
        if (!kind.empty() && kind[0] == '/') {
            record.temporaries.push_back({kind, std::nullopt});
            record.named.push_back(kind);
            i += 1;
        } else if (kind == kExportId && has(1)) {
            record.export_id = fields[i + 1];
            i += 2;
        } else if (kind == kOldTemporary && has(1)) {
            record.temporaries.push_back({fields[i + 1], std::nullopt});
            record.named.push_back(fields[i + 1]);
            i += 2;
        } else if (kind == kTemporary && has(1 + kMarkFields)) {
            auto folder = mark_from_fields(fields, i + 2);
            if (!folder)
                break;
            record.temporaries.push_back({fields[i + 1], folder});
            record.named.push_back(fields[i + 1]);
            i += 2 + kMarkFields;
        } else if (kind == kTold) {
            record.told = true;
            i += 1;
        } else if (kind == kContents && has(2)) {
            // The count is checked against fields.size() / each before it is multiplied. This way
            // a huge count cannot wrap the bounds test in has() and let the loop read past the
            // fields.
            auto count = number(fields[i + 2]);
            const size_t each = 1 + kMarkFields;
            if (!count || *count > fields.size() / each || !has(2 + *count * each))
                break;
            // D entries for the same temporary path merge into one map, and a later mark replaces
            // an earlier one for the same relative path.
            TreeMarks &contents = record.contents[fields[i + 1]];
            size_t at = i + 3;
            bool read_whole = true;
            for (uint64_t n = 0; n < *count && read_whole; ++n, at += each) {
                auto mark = mark_from_fields(fields, at + 1);
                read_whole = mark.has_value();
                if (mark)
                    contents[fields[at]] = *mark;
            }
            // When a mark fails midway through the list, parsing stops here. The entries already
            // put into contents stay there.
            if (!read_whole)
                break;
            i = at;
        } else if (kind == kPlacement && has(2 + 2 * kMarkFields)) {
            // The copy's mark is parsed straight into the placement. If it fails, or the folder's
            // mark fails, next stays none and the entry counts as cut.
            RecordedPlacement placement{fields[i + 1], fields[i + 2], mark_from_fields(fields, i + 3), {}, {}};
            auto folder = mark_from_fields(fields, i + 3 + kMarkFields);
            auto next = folder && placement.copy ? optional_mark(fields, i + 3 + 2 * kMarkFields, placement.displaced)
                                                 : std::nullopt;
            if (!next)
                break;
            placement.folder = *folder;
            // Both names are shown to the user, in the order in which they were noted.
            record.named.push_back(placement.target);
            record.named.push_back(placement.hidden);
            record.placements.push_back(std::move(placement));
            i = *next;
        } else if (kind == kSetAside && has(2 + kMarkFields)) {
            RecordedSetAside aside{fields[i + 1], fields[i + 2], {}, {}};
            auto folder = mark_from_fields(fields, i + 3);
            auto next = folder ? optional_mark(fields, i + 3 + kMarkFields, aside.mark) : std::nullopt;
            if (!next)
                break;
            aside.folder = *folder;
            record.named.push_back(aside.original);
            record.named.push_back(aside.hidden);
            record.set_aside.push_back(std::move(aside));
            i = *next;
        } else if (kind == kOldPlacement && has(6)) {
            // The copy's numbers are only checked to be numbers and are then dropped; the
            // placement's copy stays none.
            auto copy = old_identity(fields[i + 3], fields[i + 4], '?');
            auto folder = old_identity(fields[i + 5], fields[i + 6], 'd');
            if (!copy || !folder)
                break;
            // The copy of an older record has no birth: it is never proved the export's own.
            record.placements.push_back({fields[i + 1], fields[i + 2], std::nullopt, *folder, std::nullopt});
            record.named.push_back(fields[i + 1]);
            record.named.push_back(fields[i + 2]);
            i += 7;
        } else if (kind == kOldSetAside && has(4)) {
            auto folder = old_identity(fields[i + 3], fields[i + 4], 'd');
            if (!folder)
                break;
            record.set_aside.push_back({fields[i + 1], fields[i + 2], *folder, std::nullopt});
            record.named.push_back(fields[i + 1]);
            record.named.push_back(fields[i + 2]);
            i += 5;
        } else {
            break;  // cut short, or not a record of ours
        }
    }
    // Parsing stops early on an unknown kind or on a short or unreadable entry, and either way the
    // record is not whole. Of the remaining fields, only those that begin with '/' are added to
    // named, since only the leading character is tested.
    if (i < fields.size()) {
        record.whole = false;
        // What the entry cut short names is still shown to the user.
        for (size_t rest = i; rest < fields.size(); ++rest)
            if (!fields[rest].empty() && fields[rest][0] == '/')
                record.named.push_back(fields[rest]);
    }
    return record;
}

// The seek puts the N entry after the last entry, whatever the descriptor's offset. A failed seek
// or write skips the sync and reports nothing.
void note_record_told(int fd) {
    const std::string told = std::string(kTold) + '\0';
    if (lseek(fd, 0, SEEK_END) >= 0 && write_all(fd, told.data(), told.size()))
        (void)fdatasync(fd);
}

Result<std::unique_ptr<ExportJournal>> ExportJournal::begin(const std::string &directory,
                                                            const std::string &export_id) {
    if (auto made = create_directories(directory); made.is_error())
        return in_context("create export record directory " + lossy_utf8(directory) + ": ", made.failure());
    // Eight random bytes give a name of sixteen hex characters, so exports running at the same
    // time get separate records. O_EXCL makes a clash fail rather than reuse an existing file, and
    // O_NOFOLLOW refuses a link standing at that name.
    auto bytes = TRY(secure_random_bytes(8));
    std::string path = join_path(directory, hex_lower(bytes.data(), bytes.size()) + kExportRecordSuffix);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return make_error("create export record " + lossy_utf8(path) + ": " + os_message(errno));
    // Held until the export ends: the start-up clean-up leaves a locked record alone.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        // On a lock failure the new file is closed and removed, so no empty, unlocked record is
        // left behind.
        close(fd);
        unlink(path.c_str());
        return make_error("lock export record " + lossy_utf8(path) + ": " + os_message(e));
    }
    std::unique_ptr<ExportJournal> journal(new ExportJournal(path, fd));
    // If writing the export id fails, returning the error destroys the journal, and its destructor
    // removes the new file.
    TRY(journal->append({kExportId, export_id}));
    return journal;
}

// The name is removed while the flock is still held, so a record that can be locked is never one
// that this export is still removing.
ExportJournal::~ExportJournal() {
    unlink(m_path.c_str());
    close(m_fd);
}

// All the fields of one entry go out in one write_all call, each followed by a NUL, so an entry is
// cut only when that call fails partway. Nothing is synced until flush.
Status ExportJournal::append(const std::vector<std::string> &fields) {
    std::string entry;
    for (const std::string &field : fields) {
        entry += field;
        entry.push_back('\0');
    }
    if (!write_all(m_fd, entry.data(), entry.size()))
        return make_error("write export record " + lossy_utf8(m_path) + ": " + os_message(errno));
    return {};
}

Status ExportJournal::note_temporary(const std::string &path, const FileMark &folder) {
    std::vector<std::string> fields = {kTemporary, path};
    add_mark(fields, folder);
    return append(fields);
}

Status ExportJournal::note_contents(const std::string &temporary, const TreeMarks &contents) {
    // One entry, one write for the whole tree: a folder of tens of thousands of files.
    std::vector<std::string> fields = {kContents, temporary, std::to_string(contents.size())};
    // Reserves room for three leading fields, plus a relative path and one mark per entry.
    fields.reserve(3 + contents.size() * (1 + kMarkFields));
    for (const auto &[relative, mark] : contents) {
        fields.push_back(relative);
        add_mark(fields, mark);
    }
    return append(fields);
}

// The fields follow the order that read_export_record expects for Q: kind, target, hidden name,
// copy, folder, then the optional displaced mark.
Status ExportJournal::note_placement(const std::string &target, const std::string &hidden, const FileMark &copy,
                                     const FileMark &folder, const std::optional<FileMark> &displaced) {
    std::vector<std::string> fields = {kPlacement, target, hidden};
    add_mark(fields, copy);
    add_mark(fields, folder);
    add_optional_mark(fields, displaced);
    return append(fields);
}

Status ExportJournal::note_set_aside(const std::string &original, const std::string &hidden, const FileMark &folder,
                                     const std::optional<FileMark> &mark) {
    std::vector<std::string> fields = {kSetAside, original, hidden};
    add_mark(fields, folder);
    add_optional_mark(fields, mark);
    return append(fields);
}

// The data sync runs on every flush, because entries are appended between flushes. Its failure is
// reported with the record's path.
Status ExportJournal::flush() {
    if (fdatasync(m_fd) != 0)
        return make_error("write export record " + lossy_utf8(m_path) + ": " + os_message(errno));
    if (!m_directory_synced) {
        // The record's own name, so that it is found after a power cut.
        UniqueFd directory(open(parent_dir(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory.ok() || fsync(directory.get()) != 0)
            return make_error("write export record " + lossy_utf8(m_path) + ": " + os_message(errno));
        // The flag is set only after the directory sync succeeds, so a failed sync is tried again
        // at the next flush.
        m_directory_synced = true;
    }
    return {};
}

}  // namespace vaxo
