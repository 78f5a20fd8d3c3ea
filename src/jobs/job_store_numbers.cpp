// Job event numbers reserved ahead on the disk, so that no number a reader has seen is given to
// another event after a power cut (see GroupCommitWriter).
#include <algorithm>

#include "jobs/job_store.h"
#include "store/group_commit.h"

namespace vaxo {

namespace {

// How far a synced batch reserves past the numbers given out; it does so once less than half is
// left. A start moves the numbering past the reserve, so a restart skips at most this many.
constexpr int64_t kReservedNumbers = 256;

Result<int64_t> numbered_through(Database &db) {
    auto stmt = TRY(db.prepare("SELECT seq FROM sqlite_sequence WHERE name='job_events'"));
    if (!TRY(stmt.step()))
        return int64_t(0);
    return stmt.column_int64(0);
}

Result<int64_t> reserved_through(Database &db) {
    auto stmt = TRY(db.prepare("SELECT reserved_through FROM job_event_numbers WHERE id=1"));
    if (!TRY(stmt.step()))
        return int64_t(0);
    return stmt.column_int64(0);
}

Status reserve_through(Database &db, int64_t through) {
    auto stmt = TRY(db.prepare("INSERT OR REPLACE INTO job_event_numbers(id,reserved_through) VALUES (1,?1)"));
    TRY(stmt.bind(1, through));
    return stmt.run();
}

}  // namespace

Status number_events_past_reserve(Database &db) {
    const int64_t reserved = TRY(reserved_through(db));
    const int64_t numbered = TRY(numbered_through(db));
    if (reserved > numbered) {
        auto stmt = TRY(db.prepare("UPDATE sqlite_sequence SET seq=?1 WHERE name='job_events'"));
        TRY(stmt.bind(1, reserved));
        TRY(stmt.run());
        if (db.changes() == 0) {
            auto first = TRY(db.prepare("INSERT INTO sqlite_sequence(name,seq) VALUES ('job_events',?1)"));
            TRY(first.bind(1, reserved));
            TRY(first.run());
        }
    }
    return reserve_through(db, std::max(reserved, numbered) + kReservedNumbers);
}

NumberReserve job_event_number_reserve() {
    NumberReserve reserve;
    reserve.covers = [](Database &db, size_t more) -> Result<bool> {
        return TRY(numbered_through(db)) + static_cast<int64_t>(more) <= TRY(reserved_through(db));
    };
    reserve.reserve_ahead = [](Database &db) -> Status {
        const int64_t numbered = TRY(numbered_through(db));
        if (TRY(reserved_through(db)) - numbered >= kReservedNumbers / 2)
            return {};
        return reserve_through(db, numbered + kReservedNumbers);
    };
    return reserve;
}

}  // namespace vaxo
