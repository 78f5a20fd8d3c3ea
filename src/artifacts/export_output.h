#pragma once
// The whole copy of one staged output to a user's destination, shared by the single export, the
// batch export and the agent's export backend.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vaxo {

// Copies the staged output (with a glTF's buffer and referenced files, or a shapefile's
// companions) to `destination`, an absolute path. Refuses targets that are, contain or lie inside
// the staged output or any of `protected_paths` (the application-data directory). Each target is
// written beside itself under a temporary name and moved into place only once every copy is
// complete, so a failed export leaves the user's old files as they were.
Status export_output(const std::string &staged_path, const std::string &destination, std::string_view format,
                     bool overwrite, const std::vector<std::string> &protected_paths = {});

// Every path an export of the staged output to `destination` would write or replace: the
// destination and its companions (a glTF's buffer and referenced files, a shapefile's sidecars).
Result<std::vector<std::string>> export_targets(const std::string &staged_path, const std::string &destination,
                                                std::string_view format);

// Whether `path` (its existing ancestors resolved, its final component not) is `root` or lies
// inside it (`root` resolved).
bool path_lies_within(const std::string &path, const std::string &root);

// The error code an export failure is logged with: its text up to the first colon.
std::string export_error_code(std::string_view failure);

}  // namespace vaxo
