#pragma once
// The next start's settling of exports that a killed process or a power cut left unfinished, each
// named by its record (export_journal.h). It decides from what is on disk now, whatever the user
// did in between (added to the copy, edited it, saved over it, renamed over it, moved its folder):
//   - an entry is removed only when it is provably an export's own copy, unchanged (the same
//     object by its birth, its size and content time, and for a folder exactly the entries the
//     export put there), whose export is not in the log or was replaced by a later one; or when
//     it is the entry an export in the log replaced, while that export's copy still stands;
//   - an export not in the log is undone while its unchanged copy stands at the target: what it
//     replaced goes back in place; exports to one target are undone newest first, the order their
//     exchanges happened read from which copy stands where;
//   - in every other case nothing is removed: the user's original goes back in place when its
//     place is free, else it is kept under a visible name beside the target, and the user is told
//     once which file was kept where;
//   - a record that cannot be read whole settles nothing: every hidden entry it names is given a
//     visible name, and the user is told.
// Only names that begin with kExportTemporaryPrefix are ever removed or renamed in a folder,
// besides an export's own unchanged copy at its target.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vaxo {

// Whether the export has its "exported" row in the log; none when that cannot be read now.
using ExportRecordedCheck = std::function<std::optional<bool>(const std::string &export_id)>;

struct SettledExports {
    size_t changed = 0;              // entries put back, renamed or removed
    std::vector<std::string> kept;   // for the user: each file kept under another name, and where
};

// Settles the exports whose records in `directory` belong to no running export, then removes
// their records. A record is kept for a later start when the log cannot be read, when a step
// failed, or when the folder it names cannot be found (its user is told once).
SettledExports settle_abandoned_exports(const std::string &directory, const ExportRecordedCheck &recorded);

// The visible name beside `name` for an entry kept by the settling: "model (原文件).glb" for the
// original of model.glb, numbered (" 2", " 3", ...) when the first is taken.
std::string kept_name(const std::string &name, const std::string &label, int number);

}  // namespace vaxo
