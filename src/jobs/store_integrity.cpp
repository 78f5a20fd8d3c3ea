#include "jobs/store_integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vaxo {

namespace {

// A file up to this size is read in order before the check, which then finds its pages in the
// page cache: after a reboot, the check's own reads, in the order of the tables' trees, would wait
// for the disk one page at a time. A larger file is checked as it is (its reads take as long as
// reading it in order does).
constexpr off_t kReadInOrderLimit = off_t(1) << 30;

void read_in_order(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size <= kReadInOrderLimit) {
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        std::vector<char> buffer(1 << 20);
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
    }
    close(fd);
}

}  // namespace

bool is_damaged_store(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

std::optional<OpenProblem> check_store_integrity(Database &db, const std::string &path) {
    read_in_order(path);
    read_in_order(path + "-wal");
    auto answer = [&]() -> Result<std::string> {
        auto stmt = TRY(db.prepare("PRAGMA quick_check(1)"));
        if (!TRY(stmt.step()))
            return make_error("the integrity check answered nothing");
        return stmt.column_text(0);
    }();
    if (answer.is_error())
        return OpenProblem{"initialize jobs database: " + answer.error(), is_damaged_store(db.last_error_code())};
    if (answer.value() != "ok")
        return OpenProblem{"integrity check: " + answer.value(), true};
    return std::nullopt;
}

}  // namespace vaxo
