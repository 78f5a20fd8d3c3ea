#pragma once
// The record of an export's hidden entries in the user's folders, so that an export cut short (the
// process killed, the power cut) is settled at the next start (export_settle.h). It names, in
// order:
//   - each temporary copy, before it is created;
//   - once the copies are complete, each placement: the target, the hidden name under which the
//     entry it replaces will stand (after an exchange, the copy's own temporary name), the marks
//     of the copy, of the folder and of the entry it replaces (export_marks.h), and for a folder
//     copy every entry it holds, before anything at the target is moved;
//   - each old companion that has no new counterpart, with its mark and the hidden name it is moved
//     aside to.
// The record is on disk before the first entry at a target moves, so no power cut leaves a
// replaced entry that the record does not name.
//
// One record file per export, under the application-data directory, locked (flock) by the export
// that writes it for as long as it runs: a record whose lock can be taken belongs to an export
// that ended without clearing it.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"
#include "delivery/export_marks.h"

namespace vaxo {

// Every hidden entry an export creates beside a target starts with this name.
inline constexpr const char *kExportTemporaryPrefix = ".vaxo-export-";
// A record's file name ends with this.
inline constexpr const char *kExportRecordSuffix = ".pending";

class ExportJournal {
public:
    // Opens a new record for the export `export_id` in `directory` (created when missing).
    static Result<std::unique_ptr<ExportJournal>> begin(const std::string &directory, const std::string &export_id);
    // Removes the record: everything it named has been dealt with.
    ~ExportJournal();
    ExportJournal(const ExportJournal &) = delete;
    ExportJournal &operator=(const ExportJournal &) = delete;

    // A temporary copy at `path` in the folder `folder`, noted before it is created.
    Status note_temporary(const std::string &path, const FileMark &folder);
    // The folder copy at `temporary` holds exactly these entries.
    Status note_contents(const std::string &temporary, const TreeMarks &contents);
    // The copy `copy` goes to `target`, and whatever stands there now (`displaced`, none when
    // nothing does) will stand at `hidden`, both in the folder `folder`.
    Status note_placement(const std::string &target, const std::string &hidden, const FileMark &copy,
                          const FileMark &folder, const std::optional<FileMark> &displaced);
    // The entry `original` (`mark`) of the folder `folder` is moved aside to `hidden`.
    Status note_set_aside(const std::string &original, const std::string &hidden, const FileMark &folder,
                          const std::optional<FileMark> &mark);
    // Puts everything noted so far on disk.
    Status flush();

private:
    ExportJournal(std::string path, UniqueFd fd) : m_path(std::move(path)), m_fd(std::move(fd)) {}
    Status append(const std::vector<std::string> &fields);
    std::string m_path;
    UniqueFd m_fd;  // closed after the record is removed: its lock holds until then
    bool m_directory_synced = false;
};

// What a record says, as read back.
struct RecordedPlacement {
    std::string target;
    std::string hidden;
    std::optional<FileMark> copy;  // none in a record of an older version: the copy is never proved
    FileMark folder;
    std::optional<FileMark> displaced;
};
struct RecordedSetAside {
    std::string original;
    std::string hidden;
    FileMark folder;
    std::optional<FileMark> mark;
};
struct RecordedTemporary {
    std::string path;
    std::optional<FileMark> folder;  // none in a record of an older version
};
struct ExportRecord {
    std::string export_id;
    std::vector<RecordedTemporary> temporaries;
    std::vector<RecordedPlacement> placements;  // in the order they were noted
    std::vector<RecordedSetAside> set_aside;
    std::map<std::string, TreeMarks> contents;  // a folder copy's entries, by its temporary path
    // Whether every byte of the record belongs to a whole entry: a record cut short (or not one
    // of ours) is acted on by no rule that removes or moves back.
    bool whole = true;
    // Every path of the user's folders the record names, in order (a cut record's included).
    std::vector<std::string> named;
    // The user has been told about this record already (it is kept for a later start).
    bool told = false;
};

ExportRecord read_export_record(int fd);
// Notes in a kept record that the user has been told about it.
void note_record_told(int fd);

}  // namespace vaxo
