#pragma once
// A thin owner of one SQLite connection and its prepared statements. Column readers are strict:
// a text column must hold text, an integer column an integer, so a row of the wrong shape fails
// its read instead of turning into a default value.
//
// A connection keeps the statements it prepared, keyed by their text, and hands the same one out
// again once its last user has dropped it (reset, bindings cleared), so a hot statement is parsed
// once per connection. A process writes each database file through one connection of its own
// (GroupCommitWriter); the library's lock wait is for another process holding the file.
//
// What damage a statement meets means (SQLITE_CORRUPT, SQLITE_NOTADB: the file, or a read of it
// that failed) is its owner's to decide: a connection answers the library's text unless its owner
// gave it a hook that looks at the file.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vaxo {

class Statement;
struct Connection;
struct KeptStatement;

// What the owner of a connection makes of damage a statement met: the text to answer, and whether
// the damage stands (false: a read that failed, which last_error_code then answers as SQLITE_IOERR).
struct CorruptionVerdict {
    std::string message;
    bool damaged = true;
};
// Called on the thread that met the damage, with the file, the library's text and the moment.
using CorruptionHook = std::function<CorruptionVerdict(const std::string &file, const std::string &message,
                                                       std::chrono::steady_clock::time_point met)>;

class Database {
public:
    // Read-write, created if missing, URI names, no library-internal locking, extended result
    // codes; a statement that finds the database locked retries for up to 5 s. The error is the
    // library's message.
    static Result<Database> open(const std::string &path);
    // How long a write waits for a database locked by another connection before it fails.
    static constexpr std::chrono::milliseconds kLockWait{5000};
    // Read-only, never created: a reader beside the writers (in a write-ahead log it waits on
    // none of them); the same lock wait for the rare moment the log is being set up.
    static Result<Database> open_read_only(const std::string &path);

    Database(Database &&other) noexcept : m_db(other.m_db), m_connection(other.m_connection) {
        other.m_db = nullptr;
        other.m_connection = nullptr;
    }
    Database &operator=(Database &&other) noexcept;
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    ~Database();

    // Runs a batch of statements (never kept).
    Status exec(const std::string &sql);
    // The connection's kept statement for this text when it is free, else a new one.
    Result<Statement> prepare(std::string_view sql);
    int64_t changes() const;
    std::string last_error() const;
    // The primary result code of the last failure (SQLITE_CORRUPT, SQLITE_NOTADB, ...); damage the
    // hook did not confirm reads SQLITE_IOERR.
    int last_error_code() const;
    // Hands every damage a statement of this connection meets to `hook` from now on.
    void on_corruption(CorruptionHook hook);
    // Runs fn inside BEGIN IMMEDIATE ... COMMIT; a failure of fn or of the commit rolls back.
    // Inside a transaction already (a write body of the writer), fn runs in a savepoint of that
    // transaction instead: still all or nothing, committed with it.
    template <typename Fn>
    Status in_transaction(Fn &&fn) {
        return in_transaction_waiting_since(std::chrono::steady_clock::now(), std::forward<Fn>(fn));
    }
    // The same for a write that has waited already since `since` (in a queue of its own): the
    // lock's limit counts from then.
    template <typename Fn>
    Status in_transaction_waiting_since(std::chrono::steady_clock::time_point since, Fn &&fn) {
        if (!sqlite3_get_autocommit(m_db)) {
            TRY(exec("SAVEPOINT nested_write"));
            Status done = fn();
            if (done.ok())
                done = exec("RELEASE nested_write");
            if (done.is_error() && !sqlite3_get_autocommit(m_db)) {
                (void)exec("ROLLBACK TO nested_write");
                (void)exec("RELEASE nested_write");
            }
            return done;
        }
        TRY(begin_immediate(since));
        Status done = fn();
        if (done.ok())
            done = exec("COMMIT");
        if (done.is_error())
            ignore_failure(exec("ROLLBACK"), "the body's own failure is what is answered");
        return done;
    }
    sqlite3 *handle() const { return m_db; }

private:
    Database(sqlite3 *db, Connection *connection) : m_db(db), m_connection(connection) {}
    // BEGIN IMMEDIATE, the lock's limit counted from `since`.
    Status begin_immediate(std::chrono::steady_clock::time_point since);
    void close();

    sqlite3 *m_db = nullptr;
    Connection *m_connection = nullptr;  // the kept statements; outlives moves
};

class Statement {
public:
    Statement(Statement &&other) noexcept
        : m_stmt(other.m_stmt), m_db(other.m_db), m_connection(other.m_connection), m_kept(other.m_kept) {
        other.m_stmt = nullptr;
        other.m_connection = nullptr;
        other.m_kept = nullptr;
    }
    Statement &operator=(Statement &&other) noexcept;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement();

    // Positional parameters, 1-based.
    Status bind(int index, int64_t value);
    Status bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Status bind(int index, double value);
    Status bind(int index, std::string_view value);
    Status bind(int index, const std::string &value) { return bind(index, std::string_view(value)); }
    Status bind(int index, const char *value) { return bind(index, std::string_view(value)); }
    Status bind(int index, std::nullptr_t);
    Status bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
    template <typename T>
    Status bind(int index, const std::optional<T> &value) {
        if (!value)
            return bind(index, nullptr);
        return bind(index, *value);
    }

    // True while a row is available, false when done.
    Result<bool> step();
    // Steps to completion (for statements that answer no rows).
    Status run();

    bool column_is_null(int index) const;
    Result<std::string> column_text(int index) const;
    Result<std::optional<std::string>> column_optional_text(int index) const;
    Result<int64_t> column_int64(int index) const;
    Result<std::optional<int64_t>> column_optional_int64(int index) const;
    // Accepts an integer or a real value.
    Result<double> column_double(int index) const;

private:
    friend class Database;
    Statement(sqlite3_stmt *stmt, sqlite3 *db, Connection *connection, KeptStatement *kept)
        : m_stmt(stmt), m_db(db), m_connection(connection), m_kept(kept) {}
    Status check_bind(int rc);
    std::string type_error(int index, const char *wanted) const;
    // Finalises the statement, or hands a kept one back to its connection.
    void release();

    sqlite3_stmt *m_stmt = nullptr;
    sqlite3 *m_db = nullptr;
    Connection *m_connection = nullptr;  // held until the statement is released
    KeptStatement *m_kept = nullptr;  // the connection's entry when the statement is a kept one
};

}  // namespace vaxo
