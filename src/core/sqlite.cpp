#include "core/sqlite.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/files.h"

namespace vaxo {

namespace {

constexpr auto kBusyLimit = std::chrono::milliseconds(5000);
constexpr auto kFirstBusyPause = std::chrono::microseconds(500);
constexpr auto kLongestBusyPause = std::chrono::milliseconds(4);

// Transactions that this process's connections ended, so a statement that found the database
// locked by one of them retries as soon as that one is done instead of sleeping a fixed step. The
// pause only matters for a lock held by another process.
struct TransactionEnds {
    std::atomic<uint64_t> count{0};
    std::atomic<int> waiting{0};
    std::mutex mutex;
    std::condition_variable ended;
};

TransactionEnds &transaction_ends() {
    static auto *shared = new TransactionEnds;  // never destroyed: connections may close during exit
    return *shared;
}

// The count when this thread's current statement began, then when it last retried.
thread_local uint64_t t_ends_seen = 0;

void note_statement_start() { t_ends_seen = transaction_ends().count.load(); }

void tell_transaction_ended() {
    auto &ends = transaction_ends();
    ends.count.fetch_add(1);
    if (ends.waiting.load() == 0)
        return;
    { std::lock_guard lock(ends.mutex); }  // a waiter between its check and its sleep sees the count
    ends.ended.notify_all();
}

// Called while another connection holds the lock: waits for a transaction of this process to end
// (or for a pause, which grows), up to the limit overall.
int on_busy(void *, int attempt) {
    thread_local std::chrono::steady_clock::time_point since;
    auto now = std::chrono::steady_clock::now();
    if (attempt == 0)
        since = now;
    if (now - since >= kBusyLimit)
        return 0;
    auto &ends = transaction_ends();
    uint64_t seen = t_ends_seen;
    auto pause = std::min<std::chrono::microseconds>(kFirstBusyPause * (1 << std::min(attempt, 4)), kLongestBusyPause);
    ends.waiting.fetch_add(1);
    {
        std::unique_lock lock(ends.mutex);
        ends.ended.wait_for(lock, pause, [&] { return ends.count.load() != seen; });
    }
    ends.waiting.fetch_sub(1);
    t_ends_seen = ends.count.load();
    return 1;
}

// The library's message, with the operating system's cause when a file operation failed (so
// "unable to open database file" says "Too many open files" or "No space left on device").
std::string describe_failure(sqlite3 *db, int rc) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int primary = rc & 0xff;
    int system = db ? sqlite3_system_errno(db) : 0;
    if (system != 0 && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_FULL)) {
        std::string cause = os_message(system);
        if (message.find(cause) == std::string::npos)
            message += ": " + cause;
    }
    return message;
}

}  // namespace

Result<Database> Database::open(const std::string &path) {
    sqlite3 *db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = describe_failure(db, rc);
        sqlite3_close(db);
        return make_error(message);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, on_busy, nullptr);
    return Database(db);
}

Database &Database::operator=(Database &&other) noexcept {
    if (this != &other) {
        if (m_db)
            sqlite3_close_v2(m_db);
        m_db = other.m_db;
        other.m_db = nullptr;
    }
    return *this;
}

Database::~Database() {
    if (m_db)
        sqlite3_close_v2(m_db);
}

Status Database::exec(const std::string &sql) {
    char *message = nullptr;
    note_statement_start();
    int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message);
    if (sqlite3_get_autocommit(m_db))
        tell_transaction_ended();  // a commit, a rollback or a batch of its own
    if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        std::string described = describe_failure(m_db, rc);
        return make_error(described.find(text) != std::string::npos ? described : text);
    }
    return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return make_error(describe_failure(m_db, rc));
    }
    return Statement(stmt, m_db);
}

int64_t Database::changes() const { return sqlite3_changes64(m_db); }

std::string Database::last_error() const { return m_db ? sqlite3_errmsg(m_db) : "database is closed"; }

int Database::last_error_code() const { return m_db ? (sqlite3_extended_errcode(m_db) & 0xff) : SQLITE_MISUSE; }

Statement &Statement::operator=(Statement &&other) noexcept {
    if (this != &other) {
        sqlite3_finalize(m_stmt);
        m_stmt = other.m_stmt;
        m_db = other.m_db;
        other.m_stmt = nullptr;
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(m_stmt); }

Status Statement::check_bind(int rc) {
    if (rc != SQLITE_OK)
        return make_error(sqlite3_errmsg(m_db));
    return {};
}

Status Statement::bind(int index, int64_t value) { return check_bind(sqlite3_bind_int64(m_stmt, index, value)); }
Status Statement::bind(int index, double value) { return check_bind(sqlite3_bind_double(m_stmt, index, value)); }
Status Statement::bind(int index, std::string_view value) {
    return check_bind(sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::bind(int index, std::nullptr_t) { return check_bind(sqlite3_bind_null(m_stmt, index)); }

Result<bool> Statement::step() {
    note_statement_start();
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    // A write outside a transaction has released its lock now.
    if (!sqlite3_stmt_readonly(m_stmt) && sqlite3_get_autocommit(m_db))
        tell_transaction_ended();
    if (rc == SQLITE_DONE)
        return false;
    return make_error(describe_failure(m_db, rc));
}

Status Statement::run() {
    while (TRY(step())) {
    }
    return {};
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(m_stmt, index) == SQLITE_NULL; }

std::string Statement::type_error(int index, const char *wanted) const {
    static const char *names[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
    int type = sqlite3_column_type(m_stmt, index);
    const char *name = sqlite3_column_name(m_stmt, index);
    return std::string("Invalid column type ") + (type >= 1 && type <= 5 ? names[type] : "Unknown") + " at index: " +
           std::to_string(index) + ", name: " + (name ? name : "?") + " (expected " + wanted + ")";
}

Result<std::string> Statement::column_text(int index) const {
    if (sqlite3_column_type(m_stmt, index) != SQLITE_TEXT)
        return make_error(type_error(index, "text"));
    const unsigned char *text = sqlite3_column_text(m_stmt, index);
    int length = sqlite3_column_bytes(m_stmt, index);
    return std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(length));
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
    if (column_is_null(index))
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(column_text(index)));
}

Result<int64_t> Statement::column_int64(int index) const {
    if (sqlite3_column_type(m_stmt, index) != SQLITE_INTEGER)
        return make_error(type_error(index, "integer"));
    return static_cast<int64_t>(sqlite3_column_int64(m_stmt, index));
}

Result<std::optional<int64_t>> Statement::column_optional_int64(int index) const {
    if (column_is_null(index))
        return std::optional<int64_t>();
    return std::optional<int64_t>(TRY(column_int64(index)));
}

Result<double> Statement::column_double(int index) const {
    int type = sqlite3_column_type(m_stmt, index);
    if (type == SQLITE_INTEGER)
        return static_cast<double>(sqlite3_column_int64(m_stmt, index));
    if (type == SQLITE_FLOAT)
        return sqlite3_column_double(m_stmt, index);
    return make_error(type_error(index, "real"));
}

}  // namespace vaxo
