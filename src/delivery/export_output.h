#pragma once
// The whole copy of one staged output to a user's destination, shared by the single export, the
// batch export and the agent's export backend.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "delivery/export_folder.h"

namespace vaxo {

class ExportJournal;

struct ExportPlaces {
    // Directories no target may be, contain or lie inside (the application-data directory).
    std::vector<std::string> protected_paths;
    // Where the export records its hidden entries until it ends (empty: not recorded).
    std::string pending_dir;
    // The export's id in the log, named by its record.
    std::string export_id;
};

// An export whose copies stand at their targets, durable, while the entries they replaced are
// kept aside under hidden names until the caller keeps the export (commit) or withdraws it,
// putting the old entries back. An export neither kept nor withdrawn is withdrawn when it goes.
class PlacedExport {
public:
    struct State;
    explicit PlacedExport(std::unique_ptr<State> state);
    PlacedExport(PlacedExport &&) noexcept;
    PlacedExport &operator=(PlacedExport &&) noexcept;
    ~PlacedExport();

    void commit();
    void withdraw();

private:
    friend Result<PlacedExport> place_export(const std::string &, const ExportFolder &, const std::string &,
                                             std::string_view, bool, const ExportPlaces &);
    void sync_folders() const;
    std::unique_ptr<State> m_state;
};

// Copies the staged output (with a glTF's buffer and referenced files, or a shapefile's
// companions) to the entry `name` of `folder`. Refuses targets that are, contain or lie inside the
// staged output or any protected path. Each target is written beside itself under a temporary
// name, flushed to disk, and moved into place only once every copy is complete, so a failed
// export leaves the user's old files as they were. Every step is taken relative to the held
// folder, and the export fails (withdrawn) when the folder no longer stands at its path at the
// end, so a success names where the files are.
Result<PlacedExport> place_export(const std::string &staged_path, const ExportFolder &folder, const std::string &name,
                                  std::string_view format, bool overwrite, const ExportPlaces &places);

// The folder that holds `destination` (an absolute path), as the user named it; a failure answers
// "create export directory " followed by that folder, ": " and the cause.
Result<ExportFolder> destination_folder(const std::string &destination);

// place_export to `destination` (an absolute path), kept at once.
Status export_output(const std::string &staged_path, const std::string &destination, std::string_view format,
                     bool overwrite, const std::vector<std::string> &protected_paths = {});

// Every path an export of the staged output to `destination` would write or replace: the
// destination and its companions (a glTF's buffer and referenced files, a shapefile's sidecars).
Result<std::vector<std::string>> export_targets(const std::string &staged_path, const std::string &destination,
                                                std::string_view format);

// The error code an export failure is logged with: a refusal's own code; any other failure (a
// file-system step, whose text names private paths) is logged as EXPORT_FAILED.
std::string export_error_code(const Error &failure);

}  // namespace vaxo
