#pragma once
// The folder an export writes into, held open for the whole export: every later step (its
// subfolders, the temporary copies, the moves into place, the clean-up) is taken relative to the
// held folder and never follows a link below it, so a folder on the destination's path swapped
// meanwhile (for a link, or for another folder) redirects nothing.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace vaxo {

class ExportFolder {
public:
    // Opens the folder again the way it was first opened; not ok when it cannot be.
    using Reopen = std::function<UniqueFd()>;

    // A folder the caller opened (the agent's, beneath its scope), shown and logged as `path`.
    ExportFolder(UniqueFd fd, std::string path, Reopen reopen);

    // The folder at `path` (absolute) as the user named it: the links on the part of the path that
    // exists are followed, as the user chose them; the folders missing at its end are made only when
    // the export enters them. Fails with the operating system's message.
    static Result<ExportFolder> of_path(const std::string &path);

    const std::string &path() const { return m_path; }

    // The folder `relative` below this one ("" or ".": the folder itself), entered one component at
    // a time without following a link. With `create` missing folders are made (0777 before the
    // umask); without it a missing folder answers none. Fails with the operating system's message.
    Result<std::optional<UniqueFd>> enter(const std::string &relative, bool create) const;

    // Whether the folder's path still leads to the folder `identity` (this folder, as entered).
    bool still_at_path(FileIdentity identity) const;

private:
    UniqueFd m_base;                     // the deepest folder of the path that existed when opened
    std::vector<std::string> m_missing;  // the folders below it still to be made
    std::string m_path;
    Reopen m_reopen;
};

}  // namespace vaxo
