#pragma once
// The file-system copy of a staged output: files and directory trees, never a symbolic link.
#include <string>

#include "core/result.h"

namespace vaxo {

// Copies a staged file (bytes and permission bits) or directory tree to the entry `target_name` of
// the open directory `target_dir`, flushing every file and directory to disk. Symbolic links are
// refused at any depth ("refusing to publish symbolic link: " + path); targets are opened without
// following links. A directory target must not exist yet. A failed copy names what it was
// writing, never the private staged path: the target is named `shown` (a copy written under a
// temporary name reports the name the user chose).
Status copy_path_at(const std::string &source, int target_dir, const std::string &target_name,
                    const std::string &shown);

// Flushes an open directory's entries to disk ("sync export directory " + shown + ": " + cause).
Status sync_directory_at(int dir, const std::string &shown);

}  // namespace vaxo
