#pragma once
// A database file that some statement found damaged while in use is marked so, by a file beside
// it: its next start keeps it aside even where its own check at open could not see the damage
// (a page that reads well again, index entries that no longer match their rows).
#include <optional>
#include <string>

namespace vaxo {

// The mark of a database file: its name with "-damage" added, beside the "-wal" and "-shm" files.
std::string damage_mark_path(const std::string &database_path);
// Marks the file damaged for the given cause, once, on the disk before it answers; a mark that
// cannot be written is said on the standard error stream.
void mark_store_damaged(const std::string &database_path, const std::string &cause);
// The cause the mark records, when the file is marked.
std::optional<std::string> store_damage_mark(const std::string &database_path);

}  // namespace vaxo
