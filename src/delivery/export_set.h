#pragma once
// What an export of a staged output writes: the files it copies (a glTF with its buffer and
// referenced files, a shapefile with its companions, or the output itself) and every entry it may
// write or replace, each named relative to the folder the export writes into.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vaxo {

struct ExportPair {
    std::string source;    // a file or folder of the staged output
    std::string relative;  // its copy, below the export's folder
};

struct ExportSet {
    std::vector<ExportPair> pairs;        // only those whose source exists
    std::vector<std::string> candidates;  // the destination and all of its companions, also those the
                                          // staged output lacks
};

// The set of an export of `staged_path` under the name `name` (a file or folder name).
Result<ExportSet> export_set(const std::string &staged_path, const std::string &name, std::string_view format);

}  // namespace vaxo
