#pragma once
// Opening what lies beneath a directory that is held open: never through a symbolic link (the
// last component included), never above the directory, whatever is swapped in at its path.
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.h"

namespace vaxo {

// The components of `path` below `root`, compared component by component (both canonical); none
// when `path` does not lie there. `root` itself has no components below it.
std::optional<std::vector<std::string>> components_below(const std::string &root, const std::string &path);

// Opens `names` beneath the directory `dir_fd` with `flags` (O_CLOEXEC added), crossing no symbolic
// link and no "..": openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel has it,
// else one O_NOFOLLOW step per component. No names opens the directory itself again. Not ok (errno
// set) when it cannot be.
UniqueFd open_beneath(int dir_fd, const std::vector<std::string> &names, int flags);

}  // namespace vaxo
