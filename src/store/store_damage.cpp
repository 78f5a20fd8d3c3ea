#include "store/store_damage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/files.h"

namespace vaxo {

namespace {

// What a look at a store file on its own makes of damage a statement met.
enum class Finding { Damaged, Unreadable, Sound, Undecided };
struct Verdict {
    Finding finding = Finding::Undecided;
    std::string cause;  // the check's own answer, or the read's error
    std::chrono::steady_clock::time_point begun;
};

// One look at a time per process, and the latest one of each file: a failure met before a look
// began takes that look's verdict instead of reading the file again.
std::mutex g_look_mutex;
std::unordered_map<std::string, Verdict> g_verdicts;  // guarded by g_look_mutex

// Reads the file through in order with plain reads: none when it reads to its end (or is not
// there), else the error.
std::optional<int> read_error(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? std::nullopt : std::optional<int>(errno);
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr size_t kChunk = size_t(64) << 10;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    std::optional<int> failed;
    for (ssize_t got; (got = ::read(fd, buffer.get(), kChunk)) != 0;) {
        if (got < 0 && errno != EINTR) {
            failed = errno;
            break;
        }
    }
    close(fd);
    return failed;
}

// The store's pages as the library sees them through a connection of their own: its quick check.
Verdict quick_check_of(const std::string &path) {
    sqlite3 *db = nullptr;
    // Opened as the host opens it (never created): a read-only connection may refuse a store
    // whose log files are not there, which says nothing of its pages.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Verdict verdict;
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, static_cast<int>(Database::kLockWait.count()));
        sqlite3_stmt *stmt = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                const unsigned char *text = sqlite3_column_text(stmt, 0);
                verdict.cause = text ? reinterpret_cast<const char *>(text) : "";
                verdict.finding = verdict.cause == "ok" ? Finding::Sound : Finding::Damaged;
            }
        }
        sqlite3_finalize(stmt);
    }
    if (rc != SQLITE_ROW) {
        const int primary = rc & 0xff;
        const int system = db ? sqlite3_system_errno(db) : 0;
        verdict.cause = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // The library answers a read that failed with EIO as damage; the file's own last error
        // tells the two apart on a connection that met no other error before.
        int file_error = 0;
        if (db)
            (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &file_error);
        if ((primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) && file_error != 0) {
            verdict.finding = Finding::Unreadable;
            verdict.cause = os_message(file_error);
        } else if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
            verdict.finding = Finding::Damaged;
        } else if (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) {
            verdict.finding = Finding::Unreadable;
            if (system != 0)
                verdict.cause = os_message(system);
        }
    }
    sqlite3_close_v2(db);
    return verdict;
}

// Whether the store at `path` is damaged, decided by the file as it is now: a read that fails
// (a flaky disk, a USB drive, a network home: the library answers SQLITE_CORRUPT for EIO) is the
// disk's, not damage; a file that reads through is damaged only when its own check says so.
Verdict look_at_store(const std::string &path, std::chrono::steady_clock::time_point met) {
    std::lock_guard lock(g_look_mutex);
    if (auto seen = g_verdicts.find(path); seen != g_verdicts.end() && seen->second.begun >= met)
        return seen->second;
    Verdict verdict;
    const auto begun = std::chrono::steady_clock::now();
    std::optional<int> unread;
    for (const char *suffix : {"", "-wal"})
        if (!unread)
            unread = read_error(path + suffix);
    if (unread) {
        verdict = {Finding::Unreadable, os_message(*unread), {}};
    } else {
        verdict = quick_check_of(path);
        // Damage is taken only from a file that also reads through once the check has ended:
        // a read that failed meanwhile (its log's included) is the disk's again.
        for (const char *suffix : {"", "-wal"})
            if (verdict.finding == Finding::Damaged)
                if (auto again = read_error(path + suffix))
                    verdict = {Finding::Unreadable, os_message(*again), {}};
    }
    verdict.begun = begun;
    g_verdicts[path] = verdict;
    if (verdict.finding == Finding::Unreadable)
        diagnostic("the store " + path + " could not be read (" + verdict.cause + "); it is not taken for damaged");
    else if (verdict.finding == Finding::Sound)
        diagnostic("the store " + path + " read as damaged in passing; a check of it right after found it sound");
    return verdict;
}

// What the look makes of damage a statement met: confirmed damage marks the store and keeps the
// library's text; a read error, or a store its check finds sound, is answered as a disk's error.
CorruptionVerdict judge_damage(const std::string &file, const std::string &message,
                               std::chrono::steady_clock::time_point met) {
    Verdict verdict = look_at_store(file, met);
    switch (verdict.finding) {
    case Finding::Damaged:
        mark_store_damaged(file, message);
        return {message, true};
    case Finding::Unreadable:
        return {"disk I/O error: " + verdict.cause + " (the store is not taken for damaged)", false};
    case Finding::Sound:
        return {"disk I/O error: the store read as damaged in passing (" + message +
                    "); a check of it right after found it sound",
                false};
    case Finding::Undecided:
        break;
    }
    return {message, true};
}

}  // namespace

void watch_for_damage(Database &db) { db.on_corruption(judge_damage); }

std::string damage_mark_path(const std::string &database_path) { return database_path + "-damage"; }

void mark_store_damaged(const std::string &database_path, const std::string &cause) {
    // The first cause is kept: it is the one the next start tells of.
    int failed = write_file_durably(damage_mark_path(database_path), cause, true);
    if (failed == EEXIST)
        return;
    if (failed != 0)
        diagnostic("cannot mark the damaged store " + database_path + ": " + os_message(failed));
    diagnostic("the store " + database_path + " is damaged (" + cause + "); it is kept aside at the next start");
}

std::optional<std::string> store_damage_mark(const std::string &database_path) {
    auto cause = read_file(damage_mark_path(database_path));
    if (cause.is_error())
        return std::nullopt;
    return cause.release_value();
}

}  // namespace vaxo
