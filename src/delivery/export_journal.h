#pragma once
// The record of an export's hidden entries in the user's folders: the temporary copies being
// written and the old entries moved aside. An export that is killed half-way leaves them behind;
// the next start removes what the record names, so no hidden partial copy stays for ever.
//
// One record file per export, under the application-data directory, locked (flock) by the export
// that writes it for as long as it runs: a record whose lock can be taken belongs to an export
// that ended without clearing it.
#include <memory>
#include <string>

#include "core/result.h"

namespace vaxo {

// Every hidden entry an export creates beside a target starts with this name.
inline constexpr const char *kExportTemporaryPrefix = ".vaxo-export-";

class ExportJournal {
public:
    // Opens a new record in `directory` (created when missing).
    static Result<std::unique_ptr<ExportJournal>> begin(const std::string &directory);
    // Removes the record: everything it named has been dealt with.
    ~ExportJournal();
    ExportJournal(const ExportJournal &) = delete;
    ExportJournal &operator=(const ExportJournal &) = delete;

    // Records a hidden path before it is created.
    Status note(const std::string &path);

private:
    ExportJournal(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    std::string m_path;
    int m_fd;
};

// Removes the hidden entries named by records in `directory` whose export is no longer running,
// then the records. Only names that begin with kExportTemporaryPrefix are touched, and a link is
// removed as a link. Answers how many entries were removed.
size_t remove_abandoned_export_copies(const std::string &directory);

}  // namespace vaxo
