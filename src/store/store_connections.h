#pragma once
// Every connection to a store file of the host is opened here, each watching for damage
// (store_damage.h): the owner's first one, the writer's, the readers' and the integrity check's.
#include <string>

#include "core/result.h"
#include "core/sqlite.h"

namespace vaxo {

// A connection to the store file at `path`, read-write (created if missing) or read-only.
Result<Database> open_store_file(const std::string &path);
Result<Database> open_store_file_read_only(const std::string &path);
// The same read-write connection with its write-ahead log open too: every descriptor taken at once.
Result<Database> open_store_file_with_log(const std::string &path);

}  // namespace vaxo
