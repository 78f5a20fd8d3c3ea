#pragma once
// Every connection to a store file of the host is opened here: its owner's first connection,
// which it prepares and hands to its StoreAccess, and a read-only one for a look at the whole
// file (the integrity check).
#include <string>

#include "core/result.h"
#include "core/sqlite.h"

namespace vaxo {

inline Result<Database> open_store_file(const std::string &path) { return Database::open(path); }
inline Result<Database> open_store_file_read_only(const std::string &path) { return Database::open_read_only(path); }

}  // namespace vaxo
