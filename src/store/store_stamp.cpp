#include "store/store_stamp.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

namespace vaxo {

namespace {

// How long both files must have been left alone for a stamp to tell anything: far more than a
// tick of the coarse clock that dates a change.
constexpr std::chrono::seconds kSettle(2);

int64_t nanoseconds(const timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

bool StoreStamp::look(const std::string &path, File &file) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        file = File{};
        return errno == ENOENT;  // a log that is not there is a state; any other failure tells nothing
    }
    file = File{true, st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim)};
    return true;
}

StoreStamp StoreStamp::take(const std::string &database_path) {
    StoreStamp stamp;
    const bool seen = look(database_path, stamp.m_database) && look(database_path + "-wal", stamp.m_log);
    // The dates of changes are read off the wall clock: compared with it, not with the monotonic one.
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t settled_before = nanoseconds(now) - std::chrono::nanoseconds(kSettle).count();
    auto left_alone = [&](const File &file) { return !file.exists || file.changed_ns <= settled_before; };
    stamp.m_settled = seen && stamp.m_database.exists && left_alone(stamp.m_database) && left_alone(stamp.m_log);
    return stamp;
}

bool StoreStamp::unchanged_since(const StoreStamp &earlier) const {
    return earlier.m_settled && m_database == earlier.m_database && m_log == earlier.m_log;
}

}  // namespace vaxo
