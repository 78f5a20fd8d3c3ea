#pragma once
// What a store's files look like from outside: the database and its write-ahead log, each by
// identity, size and time of last change. Every commit, by any connection of any process, writes
// the log (or the database, were there none), so a stamp that has not changed tells that nothing
// was committed since it was taken, without a read.
//
// A file's time moves in ticks of the system's coarse clock, and a log that starts over keeps its
// size: a file changed in the same tick as a stamp of it may change again unseen. So a stamp
// tells something only when both files had been left alone for a while when it was taken
// (settled); a stamp taken just after a commit asks its taker to look again.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vaxo {

class StoreStamp {
public:
    // The stamp of the store file at `database_path` and its log, now.
    static StoreStamp take(const std::string &database_path);

    // Whether this stamp, taken later, shows that nothing was committed since `earlier`: both are
    // the same and `earlier` was settled.
    bool unchanged_since(const StoreStamp &earlier) const;
    bool settled() const { return m_settled; }

private:
    struct File {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        int64_t changed_ns = 0;
        bool operator==(const File &) const = default;
    };
    static bool look(const std::string &path, File &file);

    File m_database;
    File m_log;
    bool m_settled = false;
};

}  // namespace vaxo
