/*
 * Works by replacing SQLite's default VFS. The constructor copies the default VFS into the static
 * s_layer, swaps in its own xOpen and plain forwarders, and registers it as the default. open_file
 * wraps each opened file, and the wrapper's methods pass every call to the real file, copying the
 * store after each successful sync through the live PowerCut. The C callbacks reach the instance
 * only through the static s_current. The copies and their count sit under m_mutex because syncs
 * can come from several connections' threads.
 */
#pragma once
// A power cut of a SQLite store, simulated: while a PowerCut lives, every connection opened goes
// through a layer over the default file system layer that, each time a file is synced, copies the
// store's database file and its write-ahead log as they are then (what the disk is sure to hold).
// cut() stops the copying (the power is off: what is written afterwards is lost); restore() puts
// the last copy in place of the store's files. One PowerCut at a time; destroyed only once the
// connections opened under it are closed.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "core/files.h"

namespace vaxo {

class PowerCut {
public:
    explicit PowerCut(std::string database_path) : m_path(std::move(database_path)) {
        s_current = this;
        s_base = sqlite3_vfs_find(nullptr);
        // Starts from a copy of the default VFS, so every field not set below, such as its version
        // and path length, stays the default's.
        s_layer = *s_base;
        s_layer.zName = "vaxo-power-cut";
        // SQLite allocates szOsFile bytes for each file opened through this layer; the extra base
        // bytes hold the default layer's own file object, which open_file places right after the
        // LayeredFile.
        s_layer.szOsFile = static_cast<int>(sizeof(LayeredFile)) + s_base->szOsFile;
        // The forwarders ignore the VFS they are handed and call s_base directly, so no app data
        // is needed.
        s_layer.pAppData = nullptr;
        s_layer.xOpen = &open_file;
        s_layer.xDelete = [](sqlite3_vfs *, const char *name, int sync_dir) { return s_base->xDelete(s_base, name, sync_dir); };
        s_layer.xAccess = [](sqlite3_vfs *, const char *name, int flags, int *out) {
            return s_base->xAccess(s_base, name, flags, out);
        };
        s_layer.xFullPathname = [](sqlite3_vfs *, const char *name, int size, char *out) {
            return s_base->xFullPathname(s_base, name, size, out);
        };
        s_layer.xDlOpen = nullptr;
        s_layer.xDlError = nullptr;
        s_layer.xDlSym = nullptr;
        s_layer.xDlClose = nullptr;
        s_layer.xRandomness = [](sqlite3_vfs *, int size, char *out) { return s_base->xRandomness(s_base, size, out); };
        s_layer.xSleep = [](sqlite3_vfs *, int micros) { return s_base->xSleep(s_base, micros); };
        s_layer.xCurrentTime = [](sqlite3_vfs *, double *out) { return s_base->xCurrentTime(s_base, out); };
        s_layer.xGetLastError = [](sqlite3_vfs *, int size, char *out) { return s_base->xGetLastError(s_base, size, out); };
        s_layer.xCurrentTimeInt64 = [](sqlite3_vfs *, sqlite3_int64 *out) {
            return s_base->xCurrentTimeInt64(s_base, out);
        };
        s_layer.xSetSystemCall = nullptr;
        s_layer.xGetSystemCall = nullptr;
        s_layer.xNextSystemCall = nullptr;
        // Registered as the default, so each connection opened after this point without naming a
        // VFS goes through the layer; connections opened earlier keep the layer they were opened
        // with.
        sqlite3_vfs_register(&s_layer, 1);
    }
    ~PowerCut() {
        sqlite3_vfs_unregister(&s_layer);
        // Re-registering s_base with the default flag set makes it the default again for later
        // opens.
        sqlite3_vfs_register(s_base, 1);
        s_current = nullptr;
    }
    PowerCut(const PowerCut &) = delete;
    PowerCut &operator=(const PowerCut &) = delete;

    // Only stops copying: the store's files go on being written and synced, and restore() then
    // throws that later work away.
    void cut() { m_cut.store(true); }
    size_t copies() const {
        std::lock_guard lock(m_mutex);
        return m_copies;
    }
    // The store's files as the last sync left them; its shared-memory index goes (a restart
    // rebuilds it from the log).
    Status restore() {
        std::lock_guard lock(m_mutex);
        // Without any sync seen there is nothing to put back, and the files are left untouched.
        if (!m_database)
            return make_error("no sync was seen");
        TRY(write_file(m_path, *m_database));
        (void)unlink((m_path + "-wal").c_str());
        if (m_log)
            TRY(write_file(m_path + "-wal", *m_log));
        (void)unlink((m_path + "-shm").c_str());
        return {};
    }

private:
    struct LayeredFile {
        sqlite3_file base;
        // Points into the same allocation, just past this struct, where open_file has the default
        // layer open the real file.
        sqlite3_file *real;
    };

    // The sync callback reaches the instance only through this pointer; while it is null, syncs
    // copy nothing.
    static inline PowerCut *s_current = nullptr;
    static inline sqlite3_vfs *s_base = nullptr;
    static inline sqlite3_vfs s_layer{};

    static sqlite3_file *real(sqlite3_file *file) { return reinterpret_cast<LayeredFile *>(file)->real; }

    void copy_after_sync() {
        // Checked before the lock, so each sync after cut() returns at once and the last copy
        // stays as it was.
        if (m_cut.load())
            return;
        std::lock_guard lock(m_mutex);
        // Reads straight from the file system, not through SQLite; a sync of any file opened
        // through the layer, not only the store's, takes this copy of m_path.
        auto database = read_file(m_path);
        // An unreadable database file keeps the previous copy and leaves the count unchanged.
        if (database.is_error())
            return;
        auto log = read_file(m_path + "-wal");
        m_database = database.release_value();
        // A missing log is kept as none, so restore() then leaves no log behind.
        m_log = log.ok() ? std::optional<std::string>(log.release_value()) : std::nullopt;
        ++m_copies;
    }

    static int open_file(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *out_flags) {
        auto *layered = reinterpret_cast<LayeredFile *>(file);
        layered->real = reinterpret_cast<sqlite3_file *>(layered + 1);
        int rc = s_base->xOpen(s_base, name, layered->real, flags, out_flags);
        // A failed open leaves pMethods null on the wrapper too, which tells SQLite not to call
        // xClose on it.
        layered->base.pMethods = layered->real->pMethods ? &s_methods : nullptr;
        return rc;
    }

    // Version 3, so the shared-memory methods a write-ahead log uses and the memory-map fetch
    // methods are forwarded as well.
    static inline const sqlite3_io_methods s_methods = {
        3,
        [](sqlite3_file *f) { return real(f)->pMethods->xClose(real(f)); },
        [](sqlite3_file *f, void *out, int amount, sqlite3_int64 offset) {
            return real(f)->pMethods->xRead(real(f), out, amount, offset);
        },
        [](sqlite3_file *f, const void *bytes, int amount, sqlite3_int64 offset) {
            return real(f)->pMethods->xWrite(real(f), bytes, amount, offset);
        },
        [](sqlite3_file *f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
        [](sqlite3_file *f, int flags) {
            // The copy is taken only after the real sync succeeds, so it holds what that sync made
            // durable; a failed sync keeps the earlier copy.
            int rc = real(f)->pMethods->xSync(real(f), flags);
            if (rc == SQLITE_OK && s_current)
                s_current->copy_after_sync();
            return rc;
        },
        [](sqlite3_file *f, sqlite3_int64 *size) { return real(f)->pMethods->xFileSize(real(f), size); },
        [](sqlite3_file *f, int level) { return real(f)->pMethods->xLock(real(f), level); },
        [](sqlite3_file *f, int level) { return real(f)->pMethods->xUnlock(real(f), level); },
        [](sqlite3_file *f, int *out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
        [](sqlite3_file *f, int op, void *arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
        [](sqlite3_file *f) { return real(f)->pMethods->xSectorSize(real(f)); },
        [](sqlite3_file *f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
        [](sqlite3_file *f, int page, int size, int extend, void volatile **out) {
            return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
        },
        [](sqlite3_file *f, int offset, int count, int flags) {
            return real(f)->pMethods->xShmLock(real(f), offset, count, flags);
        },
        [](sqlite3_file *f) { real(f)->pMethods->xShmBarrier(real(f)); },
        [](sqlite3_file *f, int delete_flag) { return real(f)->pMethods->xShmUnmap(real(f), delete_flag); },
        [](sqlite3_file *f, sqlite3_int64 offset, int amount, void **out) {
            return real(f)->pMethods->xFetch(real(f), offset, amount, out);
        },
        [](sqlite3_file *f, sqlite3_int64 offset, void *page) {
            return real(f)->pMethods->xUnfetch(real(f), offset, page);
        },
    };

    std::string m_path;
    std::atomic<bool> m_cut{false};
    mutable std::mutex m_mutex;
    // The database file's bytes at the last copy; m_log is empty when no log existed at that
    // moment.
    std::optional<std::string> m_database;
    std::optional<std::string> m_log;
    // Counts copies actually taken, leaving out syncs after cut() and those whose database file
    // could not be read.
    size_t m_copies = 0;
};

}  // namespace vaxo
