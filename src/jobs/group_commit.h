#pragma once
// Durable writes of many threads sharing commits. A write is a transaction body (a function of
// the connection answering Status); the caller hands it over and waits. When no batch is being
// written the caller leads at once and writes its own; writes that arrive meanwhile wait and form
// the next batch, led by one of their callers. A batch is one BEGIN IMMEDIATE ... COMMIT on the
// writer's own connection, each write in a savepoint of its own: a write that fails is undone
// alone and answers its own error, the rest commit. Every caller returns only once its batch's
// commit has returned, so a write that answers success is as durable as one committed alone. A
// write waits for a locked database as long as one committed alone would, counted from its arrival.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/result.h"
#include "core/sqlite.h"

namespace vaxo {

class GroupCommitWriter {
public:
    using Write = std::function<Status(Database &)>;
    using Opener = std::function<Result<Database>()>;

    // At most this many writes share one commit, so one leader is not kept writing forever.
    static constexpr size_t kMaxBatch = 64;

    // The connection is opened on the first batch (again after a failed opening) and kept.
    explicit GroupCommitWriter(Opener open) : m_open(std::move(open)) {}
    GroupCommitWriter(const GroupCommitWriter &) = delete;
    GroupCommitWriter &operator=(const GroupCommitWriter &) = delete;

    // Runs write in the next batch; answers the write's own failure, the batch's failure (the
    // connection, BEGIN or COMMIT), or success once the commit has returned.
    Status write(const Write &write);

    // Waits (up to the limit) until at least count callers wait for a batch to take their write;
    // whether they do.
    bool wait_for_waiting(size_t count, std::chrono::milliseconds limit);

private:
    struct Pending {
        const Write *write;
        std::chrono::steady_clock::time_point arrived;
        Status result;
        bool done = false;
        std::condition_variable wake;
    };

    void lead(std::unique_lock<std::mutex> &lock);
    // Writes the batch; a write that never ran because the database stayed locked, while its own
    // wait has time left, goes to `again` instead of being answered.
    void write_batch(const std::vector<Pending *> &batch, std::vector<Pending *> &again);

    Opener m_open;
    std::optional<Database> m_db;  // touched by the leader only

    std::mutex m_mutex;
    std::deque<Pending *> m_queue;
    bool m_writing = false;
    std::condition_variable m_arrived;
};

// Opens the database at path with its write-ahead log: every descriptor is taken at once.
Result<Database> open_connection_with_log(const std::string &path);

}  // namespace vaxo
