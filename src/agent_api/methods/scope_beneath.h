#pragma once
// A grant holds the directory it granted, not only its path: the root is held open (O_PATH) for
// the grant's life, so its device and inode can never name another directory meanwhile. Each use
// checks that the root's path still leads to that directory, and resolves the path beneath the
// held descriptor with no link and no ".." on the way (openat2 where the kernel has it, else one
// O_NOFOLLOW step per component).
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "core/unique_fd.h"

namespace vaxo {

struct RootIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

struct HeldDirectory {
    std::shared_ptr<const UniqueFd> fd;  // O_PATH
    RootIdentity identity;
};

// The directory at `path` (links followed, as a canonical path has none) held open; none when it
// is no directory or cannot be opened. Holds of one directory share one descriptor, so the
// descriptors follow the directories held, not the number of grants.
std::optional<HeldDirectory> hold_directory(const std::string &path);

// Whether the path `root` still leads, without a final link, to the directory held as `root_fd`.
bool root_still_at(int root_fd, const std::string &root);

// Whether `resolved` (a canonical path under `root`) is reached beneath the held `root_fd`
// without crossing a link. With `parent_only`, only the resolved path's parent must exist (an
// output not made yet).
bool reachable_beneath(int root_fd, const std::string &root, const std::string &resolved, bool parent_only);

}  // namespace vaxo
