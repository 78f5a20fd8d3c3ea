#include "core/sqlite.h"

#include <algorithm>
#include <list>
#include <memory>
#include <unordered_map>

#include "core/files.h"

namespace vaxo {

// A statement the connection keeps for its text, and whether a Statement has it now.
struct KeptStatement {
    std::string sql;
    sqlite3_stmt *stmt = nullptr;
    bool in_use = false;
    Connection *owner = nullptr;
};

// What a Database keeps beside its handle, at an address that stays put when the Database moves.
// Once the Database has closed, the record lives on until the last statement out comes back.
struct Connection {
    std::list<KeptStatement> kept;  // the most recently handed out first
    std::unordered_map<std::string_view, std::list<KeptStatement>::iterator> by_sql;  // views into `kept`
    size_t loose = 0;  // statements out that are not kept
    bool closed = false;
    CorruptionHook on_corruption;
    bool damage_unconfirmed = false;  // the hook's verdict on the last damage met
};

namespace {

constexpr size_t kKeptStatements = 64;

// The library's message, with the operating system's cause when a file operation failed (so
// "unable to open database file" says "Too many open files" or "No space left on device"). Damage
// goes to the connection's hook, when it has one, for the text and whether the damage stands.
std::string describe_failure(sqlite3 *db, Connection *connection, int rc) {
    const auto met = std::chrono::steady_clock::now();
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int primary = rc & 0xff;
    int system = db ? sqlite3_system_errno(db) : 0;
    if (system != 0 && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_FULL)) {
        std::string cause = os_message(system);
        if (message.find(cause) == std::string::npos)
            message += ": " + cause;
    }
    if ((primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) || !connection || !connection->on_corruption)
        return message;
    const char *file = sqlite3_db_filename(db, "main");
    if (!file || !*file)
        return message;
    CorruptionVerdict verdict = connection->on_corruption(file, message, met);
    connection->damage_unconfirmed = !verdict.damaged;
    return verdict.message;
}

// Finalises kept statements nobody has, least recently used first, until at most `keep` remain.
void drop_idle(Connection &connection, size_t keep) {
    auto it = connection.kept.end();
    while (connection.kept.size() > keep && it != connection.kept.begin()) {
        --it;
        if (it->in_use)
            continue;
        sqlite3_finalize(it->stmt);
        connection.by_sql.erase(it->sql);
        it = connection.kept.erase(it);
    }
}

// The record goes once its Database has closed and no statement is out.
void forget_if_done(Connection *connection) {
    if (connection->closed && connection->kept.empty() && connection->loose == 0)
        delete connection;
}

// A kept statement comes back from its Statement, already reset.
void give_back(KeptStatement *kept) {
    kept->in_use = false;
    Connection *connection = kept->owner;
    // Over the bound while more than that many were in use at once; all go once closed.
    drop_idle(*connection, connection->closed ? 0 : kKeptStatements);
    forget_if_done(connection);
}

Result<sqlite3 *> open_handle(const std::string &path, int flags) {
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = describe_failure(db, nullptr, rc);
        sqlite3_close(db);
        return make_error(message);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(Database::kLockWait.count()));
    return db;
}

}  // namespace

Result<Database> Database::open(const std::string &path) {
    sqlite3 *db = TRY(open_handle(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                            SQLITE_OPEN_NOMUTEX));
    return Database(db, new Connection);
}

Result<Database> Database::open_read_only(const std::string &path) {
    sqlite3 *db = TRY(open_handle(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
    return Database(db, new Connection);
}

Database &Database::operator=(Database &&other) noexcept {
    if (this != &other) {
        close();
        m_db = other.m_db;
        m_connection = other.m_connection;
        other.m_db = nullptr;
        other.m_connection = nullptr;
    }
    return *this;
}

Database::~Database() { close(); }

// Kept statements are finalised first, so the library closes the connection now rather than
// leaving it open until they go; one still held by a Statement closes it when it comes back.
void Database::close() {
    if (m_connection) {
        m_connection->closed = true;
        drop_idle(*m_connection, 0);
        forget_if_done(m_connection);
        m_connection = nullptr;
    }
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

Status Database::exec(const std::string &sql) {
    char *message = nullptr;
    int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        std::string described = describe_failure(m_db, m_connection, rc);
        return make_error(described.find(text) != std::string::npos ? described : text);
    }
    return {};
}

Status Database::begin_immediate(std::chrono::steady_clock::time_point since) {
    // The lock's limit counts from `since`: a write that has queued already waits only for the rest.
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    auto rest = std::max(Database::kLockWait - waited, std::chrono::milliseconds(0));
    sqlite3_busy_timeout(m_db, static_cast<int>(rest.count()));
    Status begun = exec("BEGIN IMMEDIATE");
    sqlite3_busy_timeout(m_db, static_cast<int>(Database::kLockWait.count()));
    return begun;
}

Result<Statement> Database::prepare(std::string_view sql) {
    unsigned flags = 0;
    if (m_connection) {
        auto found = m_connection->by_sql.find(sql);
        if (found != m_connection->by_sql.end() && !found->second->in_use) {
            auto kept = found->second;
            kept->in_use = true;
            m_connection->kept.splice(m_connection->kept.begin(), m_connection->kept, kept);
            return Statement(kept->stmt, m_db, m_connection, &*kept);
        }
        // A statement of this text that is in use (nested, or one reading rows while this one is
        // prepared) stays its user's: this caller gets one of its own, finalised when dropped.
        if (found == m_connection->by_sql.end())
            flags = SQLITE_PREPARE_PERSISTENT;
    }
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return make_error(describe_failure(m_db, m_connection, rc));
    }
    if (flags != SQLITE_PREPARE_PERSISTENT || stmt == nullptr) {  // a text without a statement is not kept
        if (m_connection)
            ++m_connection->loose;
        return Statement(stmt, m_db, m_connection, nullptr);
    }
    auto &kept = m_connection->kept;
    kept.push_front(KeptStatement{std::string(sql), stmt, true, m_connection});
    auto added = kept.begin();
    m_connection->by_sql.emplace(added->sql, added);
    drop_idle(*m_connection, kKeptStatements);
    return Statement(stmt, m_db, m_connection, &*added);
}

int64_t Database::changes() const { return sqlite3_changes64(m_db); }

std::string Database::last_error() const { return m_db ? sqlite3_errmsg(m_db) : "database is closed"; }

int Database::last_error_code() const {
    if (!m_db)
        return SQLITE_MISUSE;
    int code = sqlite3_extended_errcode(m_db) & 0xff;
    // Damage its owner's look did not confirm is a read that failed.
    if ((code == SQLITE_CORRUPT || code == SQLITE_NOTADB) && m_connection && m_connection->damage_unconfirmed)
        return SQLITE_IOERR;
    return code;
}

void Database::on_corruption(CorruptionHook hook) {
    if (m_connection)
        m_connection->on_corruption = std::move(hook);
}

Statement &Statement::operator=(Statement &&other) noexcept {
    if (this != &other) {
        release();
        m_stmt = other.m_stmt;
        m_db = other.m_db;
        m_connection = other.m_connection;
        m_kept = other.m_kept;
        other.m_stmt = nullptr;
        other.m_connection = nullptr;
        other.m_kept = nullptr;
    }
    return *this;
}

Statement::~Statement() { release(); }

// A kept statement goes back reset, so it holds no read of the database (which would keep
// checkpoints from finishing) and no bound values, for the next caller of prepare.
void Statement::release() {
    if (m_kept == nullptr) {
        sqlite3_finalize(m_stmt);
        if (m_connection) {
            --m_connection->loose;
            forget_if_done(m_connection);
        }
    } else {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        give_back(m_kept);
    }
    m_stmt = nullptr;
    m_connection = nullptr;
    m_kept = nullptr;
}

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
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return make_error(describe_failure(m_db, m_connection, rc));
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
