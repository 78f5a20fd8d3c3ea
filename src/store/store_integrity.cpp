#include "store/store_integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/files.h"
#include "store/store_damage.h"
#include "store/store_connections.h"

namespace vaxo {

namespace {

// The file is read in order before the check, which then finds its pages in the page cache: after a reboot, the check's own reads, in the order of the tables' trees, would wait
// for the disk one page at a time. Only stores small enough to be checked at open come here.
constexpr size_t kReadChunk = size_t(64) << 10;

void read_in_order(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The kernel reads ahead in order whatever the size of each read; a small buffer left
    // unfilled costs no fresh pages (a zeroed mebibyte is 256 page faults at every start).
    std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    while (::read(fd, buffer.get(), kReadChunk) > 0) {
    }
    close(fd);
}

}  // namespace

bool is_damaged_store(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

namespace {

Result<std::string> quick_check(Database &db) {
    auto stmt = TRY(db.prepare("PRAGMA quick_check(1)"));
    if (!TRY(stmt.step()))
        return make_error("the integrity check answered nothing");
    return stmt.column_text(0);
}

off_t file_size(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

std::optional<OpenProblem> check_store_integrity(Database &db, const std::string &path,
                                                 std::string_view failure_prefix) {
    read_in_order(path);
    read_in_order(path + "-wal");
    auto answer = quick_check(db);
    if (answer.is_error())
        return OpenProblem{std::string(failure_prefix) + answer.error(), is_damaged_store(db.last_error_code())};
    if (answer.value() != "ok")
        return OpenProblem{"integrity check: " + answer.value(), true};
    return std::nullopt;
}

bool check_at_open(const std::string &path, off_t limit) {
    return file_size(path) + file_size(path + "-wal") <= limit;
}

BackgroundStoreCheck::BackgroundStoreCheck(std::string path) : m_path(std::move(path)) {
    m_thread.start("vaxo-store-check", [this] { run(); });
}

BackgroundStoreCheck::~BackgroundStoreCheck() { m_thread.stop(); }

void BackgroundStoreCheck::wait() { m_thread.join(); }

void BackgroundStoreCheck::run() {
    auto opened = open_store_file_read_only(m_path);
    if (opened.is_error()) {
        diagnostic("cannot check the store " + m_path + ": " + opened.error());
        return;
    }
    Database db = opened.release_value();
    // Asked to stop, the check is interrupted between steps of the library's own.
    sqlite3_progress_handler(
        db.handle(), 1000, [](void *thread) { return static_cast<ServiceThread *>(thread)->stopping() ? 1 : 0; },
        &m_thread);
    auto answer = quick_check(db);
    if (m_thread.stopping())
        return;
    if (answer.is_error()) {
        // A damaged page met by the check marks the store already (every store connection does).
        if (!is_damaged_store(db.last_error_code()))
            diagnostic("cannot check the store " + m_path + ": " + answer.error());
        return;
    }
    if (answer.value() != "ok")
        mark_store_damaged(m_path, "integrity check: " + answer.value());
}

}  // namespace vaxo
