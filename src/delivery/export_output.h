#pragma once
// The whole copy of one staged output to a user's destination, shared by the single export, the
// batch export and the agent's export backend.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vaxo {

class ExportJournal;

struct ExportPlaces {
    // Directories no target may be, contain or lie inside (the application-data directory).
    std::vector<std::string> protected_paths;
    // Where the export records its hidden entries until it ends (empty: not recorded).
    std::string pending_dir;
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
    friend Result<PlacedExport> place_export(const std::string &, const std::string &, std::string_view, bool,
                                             const ExportPlaces &);
    std::vector<std::string> parent_directories() const;
    std::unique_ptr<State> m_state;
};

// Copies the staged output (with a glTF's buffer and referenced files, or a shapefile's
// companions) to `destination`, an absolute path. Refuses targets that are, contain or lie inside
// the staged output or any protected path. Each target is written beside itself under a temporary
// name, flushed to disk, and moved into place only once every copy is complete, so a failed
// export leaves the user's old files as they were.
Result<PlacedExport> place_export(const std::string &staged_path, const std::string &destination,
                                  std::string_view format, bool overwrite, const ExportPlaces &places);

// place_export, kept at once.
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
