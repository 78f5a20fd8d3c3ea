#pragma once
// The record of an export's hidden entries in the user's folders, so that an export cut short (the
// process killed, the power cut) is settled at the next start the way its log says it ended. It
// names, in order:
//   - each temporary copy, before it is created;
//   - each placement: the target, the identity (device and inode) of the copy that goes there, and
//     the hidden name under which the entry it replaces will stand (after an exchange, the copy's
//     own temporary name), before anything at the target is moved;
//   - each old companion that has no new counterpart, with the hidden name it is moved aside to.
// At the next start an export whose "exported" row is in the log is finished (the entries it
// replaced are removed); any other is rolled back (each replaced entry put back at its target,
// each copy removed). The record is on disk before the first entry at a target moves, so no power
// cut leaves a replaced entry that the record does not name. Entries are matched by identity, so a
// target that holds anything but the export's own copy is never removed.
//
// One record file per export, under the application-data directory, locked (flock) by the export
// that writes it for as long as it runs: a record whose lock can be taken belongs to an export
// that ended without clearing it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/files.h"
#include "core/result.h"

namespace vaxo {

// Every hidden entry an export creates beside a target starts with this name.
inline constexpr const char *kExportTemporaryPrefix = ".vaxo-export-";

class ExportJournal {
public:
    // Opens a new record for the export `export_id` in `directory` (created when missing).
    static Result<std::unique_ptr<ExportJournal>> begin(const std::string &directory, const std::string &export_id);
    // Removes the record: everything it named has been dealt with.
    ~ExportJournal();
    ExportJournal(const ExportJournal &) = delete;
    ExportJournal &operator=(const ExportJournal &) = delete;

    // A temporary copy at `path`, noted before it is created.
    Status note_temporary(const std::string &path);
    // The copy `copy` goes to `target`, and whatever stands there now will stand at `hidden`, both in
    // the folder `folder`.
    Status note_placement(const std::string &target, const std::string &hidden, FileIdentity copy,
                          FileIdentity folder);
    // The entry `original` of the folder `folder` is moved aside to `hidden`.
    Status note_set_aside(const std::string &original, const std::string &hidden, FileIdentity folder);
    // Puts everything noted so far on disk.
    Status flush();

private:
    ExportJournal(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    Status append(std::initializer_list<std::string> fields);
    std::string m_path;
    int m_fd;
    bool m_directory_synced = false;
};

// Whether the export has its "exported" row in the log; none when that cannot be read now.
using ExportRecordedCheck = std::function<std::optional<bool>(const std::string &export_id)>;

// Settles the exports whose records in `directory` belong to no running export (see above), then
// removes their records. A record is kept for the next start when the log cannot be read or an
// entry could not be put back or removed. Only names that begin with kExportTemporaryPrefix are
// ever removed from a folder, besides a target that holds the export's own copy; a link is removed
// as a link. Answers how many entries were put back or removed.
size_t settle_abandoned_exports(const std::string &directory, const ExportRecordedCheck &recorded);

}  // namespace vaxo
