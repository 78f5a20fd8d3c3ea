/*
 * Opens read-write or read-only store connections, each hooked to the damage watch before it is
 * returned; one variant also reads once so the write-ahead log is opened too.
 */
#include "store/store_connections.h"

#include "store/store_damage.h"

namespace vaxo {

namespace {

Result<Database> watched(Result<Database> opened) {
    // A failed open is passed back as it is, with no watch attached.
    if (opened.ok())
        watch_for_damage(opened.value());
    return opened;
}

}  // namespace

Result<Database> open_store_file(const std::string &path) { return watched(Database::open(path)); }

Result<Database> open_store_file_read_only(const std::string &path) {
    return watched(Database::open_read_only(path));
}

Result<Database> open_store_file_with_log(const std::string &path) {
    Database db = TRY(open_store_file(path));
    // A first read opens the write-ahead log too.
    TRY(db.exec("SELECT COUNT(*) FROM sqlite_master"));
    return db;
}

}  // namespace vaxo
