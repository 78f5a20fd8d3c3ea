#pragma once
// Damage a statement meets in a store file (SQLITE_CORRUPT, SQLITE_NOTADB) is taken for damage only
// once the file, looked at on its own, confirms it: the library answers a read that failed with EIO
// (a flaky disk, a USB drive, a network home) as damage too. Confirmed damage marks the file, by a
// file beside it: its next start keeps it aside even where its own check at open could not see the
// damage (a page that reads well again, index entries that no longer match their rows).
#include <optional>
#include <string>

#include "core/sqlite.h"

namespace vaxo {

// Hands the damage every statement of `db` meets to the look at its file (store_open.h does it for
// every connection to a store file).
void watch_for_damage(Database &db);

// The mark of a database file: its name with "-damage" added, beside the "-wal" and "-shm" files.
std::string damage_mark_path(const std::string &database_path);
// Marks the file damaged for the given cause, once, on the disk before it answers; a mark that
// cannot be written is said on the standard error stream.
void mark_store_damaged(const std::string &database_path, const std::string &cause);
// The cause the mark records, when the file is marked.
std::optional<std::string> store_damage_mark(const std::string &database_path);

}  // namespace vaxo
