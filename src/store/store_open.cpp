#include "store/store_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/files.h"
#include "store/store_damage.h"

namespace vaxo {

namespace {

std::string utc_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return text;
}

// Keeps a damaged store (with its journal files and its damage mark) under a name that carries
// the time.
Result<std::string> move_store_aside(const std::string &database_path) {
    std::string kept = database_path + ".damaged-" + utc_stamp();
    if (rename(database_path.c_str(), kept.c_str()) != 0)
        return make_error(os_message(errno));
    for (const char *suffix : {"-wal", "-shm"})
        (void)rename((database_path + suffix).c_str(), (kept + suffix).c_str());
    // The fresh store must not inherit the mark.
    const std::string mark = damage_mark_path(database_path);
    if (rename(mark.c_str(), damage_mark_path(kept).c_str()) != 0)
        (void)unlink(mark.c_str());
    return kept;
}

// Creates the file with its user's permissions alone; one that exists is left as it is.
void create_private_file(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd >= 0)
        close(fd);
}

}  // namespace

Result<OpenedStore> open_store(const std::string &path, const StoreOpening &opening) {
    OpenedStore store;
    std::optional<StoreClaim> claim;
    std::optional<Database> opened_db;
    bool check_later = false;
    for (int round = 0; round < 2 && !opened_db; ++round) {
        // The store holds its owners' records of the user's files: its user's alone (the library
        // would make it with the umask's mode; its journal files take the store's mode).
        create_private_file(path);
        auto opened = open_store_file(path);
        if (opened.is_error())
            return in_context(opening.open_failure, opened.failure());
        Database db = opened.release_value();
        // Before anything reads or writes it: a file this process writes already is not opened
        // a second time.
        auto claimed = StoreClaim::take(path);
        if (claimed.is_error())
            return in_context(opening.open_failure, claimed.failure());
        claim.emplace(claimed.release_value());
        // A store that a statement found damaged while in use (marked so) goes the way of one
        // that the check or the owner's steps find damaged now.
        std::optional<OpenProblem> problem;
        if (auto mark = store_damage_mark(path); mark && opening.may_keep_aside)
            problem = OpenProblem{"found damaged while in use: " + *mark, true};
        check_later = !problem && !check_at_open(path);
        if (!problem && !check_later)
            problem = check_store_integrity(db, path, opening.check_failure);
        if (!problem && opening.prepare) {
            if (Status ready = opening.prepare(db); ready.is_error())
                problem = OpenProblem{ready.error(), is_damaged_store(db.last_error_code())};
        }
        if (!problem) {
            opened_db.emplace(std::move(db));
            break;
        }
        // A damaged store is kept aside and a fresh one opened, once.
        if (round > 0 || !opening.may_keep_aside || !problem->damaged)
            return make_error(problem->text);
        std::string cause = problem->text;
        { Database closing = std::move(db); }
        claim.reset();
        auto kept = move_store_aside(path);
        if (kept.is_error())
            return make_error(cause);
        store.kept_aside = KeptAside{std::move(cause), kept.release_value()};
    }
    store.access = StoreAccess::on(std::move(*claim), std::move(*opened_db), opening.poisoned_text);
    if (check_later)
        store.later_check = std::make_unique<BackgroundStoreCheck>(path);
    return store;
}

}  // namespace vaxo
