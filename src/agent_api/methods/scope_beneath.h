#pragma once
// A grant holds the object it granted, not only its path: the root's device and inode are kept,
// and each use opens the root again without following a link, checks it is that same directory,
// and resolves the path beneath it with no link and no ".." on the way (openat2 where the kernel
// has it, else one O_NOFOLLOW step per component).
#include <sys/types.h>

#include <optional>
#include <string>

#include "core/unique_fd.h"

namespace vaxo {

struct RootIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// The identity of the directory at `path` (links followed, as the grant's canonical path has
// none); none when it cannot be read.
std::optional<RootIdentity> directory_identity(const std::string &path);

// Whether `root` still is the directory `identity` names, and `resolved` (a canonical path under
// `root`) can be reached beneath it without crossing a link. With `parent_only`, only the
// resolved path's parent must exist (an output not made yet).
bool reachable_beneath(const std::string &root, const RootIdentity &identity, const std::string &resolved,
                       bool parent_only);

// The directory `dir` (a canonical path under `root`, or `root` itself) opened beneath the granted
// directory the same way, for reading and for making entries in it; not ok when `root` is no
// longer that directory or `dir` cannot be reached without crossing a link.
UniqueFd open_directory_beneath(const std::string &root, const RootIdentity &identity, const std::string &dir);

}  // namespace vaxo
