#pragma once
// Where a path would land on disk: what an export may write and what a grant covers are decided
// on resolved locations, never on the text the caller gave.
#include <string>

namespace vaxo {

// Where a target would land: its deepest existing ancestor resolved, the rest appended as
// written. The final component itself is never resolved.
std::string target_location(const std::string &path);

// A path to keep clear of writes: itself resolved when it exists, else where it would land.
std::string protected_location(const std::string &path);

// Whether `path` (its existing ancestors resolved, its final component not) is `root` or lies
// inside it (`root` resolved).
bool path_lies_within(const std::string &path, const std::string &root);

}  // namespace vaxo
