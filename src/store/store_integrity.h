#pragma once
// The check of a whole store file at open: every page of the file (every table and index of every
// owner) is read over once, so damage is found at the start and kept aside with its one notice,
// instead of failing later statements one by one. The check reads the whole file, about as
// fast as reading it in order: a store of a few hundred megabytes is checked before the first
// command is answered; a larger one (a store near its caps holds gigabytes of engine output) is
// checked beside the running host, which marks what it finds for the next start.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/service_thread.h"
#include "core/sqlite.h"

namespace vaxo {

// What opening found wrong with a store, and whether that is damage to keep aside.
struct OpenProblem {
    std::string text;
    bool damaged = false;
};

// Whether a failure's code says the file is damaged.
bool is_damaged_store(int code);

// Checks the store open on `db` (its file at `path`): none when it is sound. A check that cannot
// run answers its failure after `failure_prefix`.
std::optional<OpenProblem> check_store_integrity(Database &db, const std::string &path,
                                                 std::string_view failure_prefix = "initialize database: ");

// The most a store (with its write-ahead log) may hold to be checked before the start goes on.
inline constexpr off_t kCheckAtOpenLimit = off_t(256) << 20;
// Whether the store at `path` is small enough to be checked at open.
bool check_at_open(const std::string &path, off_t limit = kCheckAtOpenLimit);

// The same check on a read-only connection of its own thread ("vaxo-store-check"), beside the
// running host: damage it finds marks the store for the next start (which keeps it aside and
// tells the user). Stopping it (or its end) interrupts a check under way and waits for the thread.
class BackgroundStoreCheck {
public:
    explicit BackgroundStoreCheck(std::string path);
    ~BackgroundStoreCheck();
    BackgroundStoreCheck(const BackgroundStoreCheck &) = delete;
    BackgroundStoreCheck &operator=(const BackgroundStoreCheck &) = delete;
    // Waits for the check to end (for tests).
    void wait();

private:
    void run();

    std::string m_path;
    ServiceThread m_thread;
};

}  // namespace vaxo
