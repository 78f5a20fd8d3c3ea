#pragma once
// The one writer of a database file in this process: every write to the file goes through it, so
// writers never meet on the file's lock (only another process can hold it). A write is a
// transaction body (a function of the connection answering Status); the caller hands it over and
// waits. When no batch is being written the caller leads at once and writes its own; writes that
// arrive meanwhile wait and form the next batch, led by one of their callers. A batch is one
// BEGIN IMMEDIATE ... COMMIT on the writer's own connection, each write in a savepoint of its own:
// a write that fails is undone alone and answers its own error, the rest commit. Every caller
// returns only once its batch's commit has returned. A write waits for a database locked by
// another process as long as one committed alone would, counted from its arrival.
//
// Durability. The file keeps a write-ahead log. A Synced write returns once the log is on the
// disk (synchronous FULL for its batch); a Lazy one once it is in the log (synchronous NORMAL):
// it survives a crash of the process, and may be lost with the machine's power, together with
// every lazy write after the last synced one. A synced commit makes every earlier commit durable
// too, since they all sit in the same log before it. So a write is synced when someone is told
// of it and must still find it after a power cut; a step that a later synced write always
// follows before anyone is answered, or that recovery redoes, is lazy. In jobs.sqlite3:
//   synced: a job accepted (insert) or queued again (retry), every job's end (ready with its
//     artifact rows, failed, cancelled, interrupted), export records, the agent's plans and their
//     decisions, its submission records and their releases, job ownership: each is answered to
//     someone; and the rows of expired artifacts, whose files are removed right after (no row
//     may come back with the power to name files that are gone);
//   lazy: the running mark, progress, the cancelling mark (the engine is killed without waiting
//     for the disk), the agent's key reservation (its record or release is synced before the
//     answer), a plan's preview renewal, audit rows, the old job events the retention sweep drops
//     and its moves of abandoned attempt folders (either is done again when lost): after a power
//     cut a job is then at most back at queued or running, and recovery ends it interrupted. The
//     recovery of a dead instance's jobs is synced: it records an event for every job it ends,
//     more than a lazy write may (below).
//
// Numbers handed out by lazy writes. A lazy write is seen by readers before it is on the disk:
// the job events of the running mark, progress and the cancelling mark are read, with their
// numbers, by agents that follow the log. A power cut takes those events back, and their numbers
// would be given again to other events, which a follower that has read past them never sees. So
// the numbers are reserved ahead on the disk (NumberReserve): every synced batch, last, raises a
// mark well past the highest number given out; a lazy batch is written only when the mark covers
// one more number for each of its writes (a lazy write records at most one event), and is made a
// synced batch (which raises the mark) when it does not. Opening the store moves the numbering
// past the mark, so no number a reader may have seen is given out again.
//
// A write body that throws poisons the writer: its caller gets the exception, every other write
// then answers the poisoned text, since the transaction may be half done.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/sqlite.h"

namespace vaxo {

enum class Durability { Synced, Lazy };

// The code of the answer of a store left half-changed (its text is the owner's own): callers tell
// it from other failures by the code.
inline constexpr const char *kStorePoisonedCode = "STORE_POISONED";

// Numbers that lazy batches hand out, reserved ahead by synced ones (see above). Both run inside
// the batch's transaction on the writer's connection.
struct NumberReserve {
    // Whether the reserve covers this many more numbers than are given out now (0: whether every
    // number given out is covered).
    std::function<Result<bool>(Database &, size_t more)> covers;
    // Raises the reserve past the numbers given out now, when it runs low.
    std::function<Status(Database &)> reserve_ahead;
};

class GroupCommitWriter {
public:
    using Write = std::function<Status(Database &)>;
    using Opener = std::function<Result<Database>()>;

    // At most this many writes share one commit, so one leader is not kept writing forever.
    static constexpr size_t kMaxBatch = 64;

    // The connection is opened on the first batch (again after a failed opening) and kept.
    explicit GroupCommitWriter(Opener open, std::string poisoned_text = "database writer poisoned")
        : m_open(std::move(open)), m_poisoned_text(std::move(poisoned_text)) {}
    GroupCommitWriter(const GroupCommitWriter &) = delete;
    GroupCommitWriter &operator=(const GroupCommitWriter &) = delete;

    // Runs write in the next batch; answers the write's own failure, the batch's failure (the
    // connection, BEGIN or COMMIT), or success once the commit has returned (on the disk for a
    // synced write).
    Status write(const Write &write, Durability durability = Durability::Synced);

    // The answer of every write once a write body has thrown.
    Error poisoned_error() const { return Error{m_poisoned_text, kStorePoisonedCode}; }

    // Keeps lazy batches within the reserve; set before the first write.
    void set_number_reserve(NumberReserve reserve) { m_reserve = std::move(reserve); }

    // Waits (up to the limit) until at least count callers wait for a batch to take their write;
    // whether they do.
    bool wait_for_waiting(size_t count, std::chrono::milliseconds limit);

    // How many batches were committed synced and lazily (for tests).
    size_t synced_commits() const;
    size_t lazy_commits() const;

private:
    struct Pending {
        const Write *write;
        Durability durability;
        std::chrono::steady_clock::time_point arrived;
        Status result;
        std::exception_ptr thrown;
        bool done = false;
        std::condition_variable wake;
    };

    void lead(std::unique_lock<std::mutex> &lock);
    // Writes the batch; a write that never ran because the database stayed locked, while its own
    // wait has time left, goes to `again` instead of being answered.
    void write_batch(const std::vector<Pending *> &batch, std::vector<Pending *> &again);
    // Sets the connection's synchronous mode for the next commit, when it differs.
    Status use_durability(Database &db, Durability durability);

    // Whether a lazy batch of this many writes stays within the reserve (a reserve that cannot be
    // read does not).
    bool reserve_covers(Database &db, size_t writes);

    Opener m_open;
    std::string m_poisoned_text;
    NumberReserve m_reserve;  // set before the first write, then only read
    std::optional<Database> m_db;  // touched by the leader only
    std::optional<Durability> m_mode;  // the connection's synchronous mode, leader only

    mutable std::mutex m_mutex;
    std::deque<Pending *> m_queue;
    bool m_writing = false;
    bool m_poisoned = false;
    size_t m_synced = 0;
    size_t m_lazy = 0;
    std::condition_variable m_arrived;
};

// The file's writer, starting on a connection its owner has opened (and prepared), opening the
// same file again should it ever have to drop that one.
std::shared_ptr<GroupCommitWriter> writer_starting_on(Database connection, std::string poisoned_text);

}  // namespace vaxo
