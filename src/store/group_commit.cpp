#include "store/group_commit.h"

#include <algorithm>

#include "store/store_connections.h"

namespace vaxo {

std::shared_ptr<GroupCommitWriter> writer_starting_on(Database connection, std::string poisoned_text) {
    const char *file = sqlite3_db_filename(connection.handle(), "main");
    std::string path = file ? file : "";
    auto first = std::make_shared<std::optional<Database>>(std::move(connection));
    return std::make_shared<GroupCommitWriter>(
        [first, path]() -> Result<Database> {
            if (*first) {
                Database db = std::move(**first);
                first->reset();
                return db;
            }
            return open_store_file_with_log(path);
        },
        std::move(poisoned_text));
}

Status GroupCommitWriter::write(const Write &write, Durability durability) {
    Pending me;
    me.write = &write;
    me.durability = durability;
    me.arrived = std::chrono::steady_clock::now();
    std::unique_lock lock(m_mutex);
    if (m_poisoned)
        return poisoned_error();
    m_queue.push_back(&me);
    m_arrived.notify_all();
    while (!me.done) {
        if (!m_writing)
            lead(lock);
        else
            me.wake.wait(lock);
    }
    if (me.thrown) {
        lock.unlock();
        std::rethrow_exception(me.thrown);
    }
    return std::move(me.result);
}

bool GroupCommitWriter::wait_for_waiting(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, limit, [&] { return m_queue.size() >= count; });
}

size_t GroupCommitWriter::synced_commits() const {
    std::lock_guard lock(m_mutex);
    return m_synced;
}

size_t GroupCommitWriter::lazy_commits() const {
    std::lock_guard lock(m_mutex);
    return m_lazy;
}

// Called with the lock held and no batch being written; returns with the lock held again.
void GroupCommitWriter::lead(std::unique_lock<std::mutex> &lock) {
    m_writing = true;
    std::vector<Pending *> batch;
    while (!m_queue.empty() && batch.size() < kMaxBatch) {
        batch.push_back(m_queue.front());
        m_queue.pop_front();
    }
    std::vector<Pending *> again;
    if (m_poisoned) {
        for (Pending *pending : batch)
            pending->result = poisoned_error();
    } else {
        lock.unlock();
        write_batch(batch, again);
        lock.lock();
    }
    m_writing = false;
    for (Pending *pending : batch)
        if (pending->thrown)
            m_poisoned = true;
    // Still in time: back at the head of the queue, in the order they came.
    m_queue.insert(m_queue.begin(), again.begin(), again.end());
    // Woken under the lock: a caller cannot see its answer and leave before its wake-up is sent.
    for (Pending *pending : batch) {
        if (std::find(again.begin(), again.end(), pending) != again.end())
            continue;
        pending->done = true;
        pending->wake.notify_one();
    }
    // The first of those who came meanwhile leads the next batch.
    if (!m_queue.empty())
        m_queue.front()->wake.notify_one();
}

Status GroupCommitWriter::use_durability(Database &db, Durability durability) {
    if (m_mode == durability)
        return {};
    TRY(db.exec(durability == Durability::Synced ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"));
    m_mode = durability;
    return {};
}

bool GroupCommitWriter::reserve_covers(Database &db, size_t writes) {
    if (!m_reserve.covers)
        return true;
    auto covered = m_reserve.covers(db, writes);
    return covered.ok() && covered.value();
}

void GroupCommitWriter::write_batch(const std::vector<Pending *> &batch, std::vector<Pending *> &again) {
    if (!m_db) {
        auto opened = m_open();
        if (opened.is_error()) {
            for (Pending *pending : batch)
                pending->result = opened.failure();
            return;
        }
        m_db.emplace(opened.release_value());
        m_mode.reset();
    }
    Database &db = *m_db;
    // One synced write makes the whole batch's commit synced.
    bool synced = std::any_of(batch.begin(), batch.end(),
                              [](const Pending *pending) { return pending->durability == Durability::Synced; });
    std::vector<bool> failed_alone(batch.size(), false);
    auto oldest = batch.front()->arrived;
    for (const Pending *pending : batch)
        oldest = std::min(oldest, pending->arrived);
    bool began = false;
    // A lazy batch that the number reserve does not cover is given up before any write runs, and
    // written synced instead (which raises the reserve).
    bool needs_sync = false;
    auto body = [&]() -> Status {
        began = true;
        if (!synced && !reserve_covers(db, batch.size())) {
            needs_sync = true;
            return make_error("the number reserve is used up");
        }
        for (size_t i = 0; i < batch.size(); ++i) {
            TRY(db.exec("SAVEPOINT grouped_write"));
            Status done;
            try {
                done = (*batch[i]->write)(db);
            } catch (...) {
                // Nothing of the batch commits: the thrower's state is unknown.
                batch[i]->thrown = std::current_exception();
                return poisoned_error();
            }
            if (done.ok()) {
                TRY(db.exec("RELEASE grouped_write"));
                continue;
            }
            // Some failures (a full disk, an I/O error) make the library roll back the whole
            // transaction: then nothing of the batch can commit.
            if (sqlite3_get_autocommit(db.handle()))
                return done;
            batch[i]->result = std::move(done);
            failed_alone[i] = true;
            TRY(db.exec("ROLLBACK TO grouped_write"));
            TRY(db.exec("RELEASE grouped_write"));
        }
        if (synced && m_reserve.reserve_ahead) {
            // Best effort: the batch is on the disk either way; a later lazy batch is synced
            // instead should the reserve stay low.
            TRY(db.exec("SAVEPOINT reserve_ahead"));
            Status reserved = m_reserve.reserve_ahead(db);
            if (reserved.is_error() && sqlite3_get_autocommit(db.handle()))
                return reserved;
            TRY(db.exec(reserved.ok() ? "RELEASE reserve_ahead" : "ROLLBACK TO reserve_ahead"));
            if (reserved.is_error())
                TRY(db.exec("RELEASE reserve_ahead"));
        }
        // A lazy write that gave out more than its one number would leave a reader with numbers a
        // power cut could hand out again.
        if (!synced && !reserve_covers(db, 0))
            return make_error("a lazy write gave out job event numbers past their reserve");
        return {};
    };
    Status committed;
    for (int round = 0; round < 2; ++round) {
        Durability durability = synced ? Durability::Synced : Durability::Lazy;
        if (Status mode = use_durability(db, durability); mode.is_error()) {
            for (Pending *pending : batch)
                pending->result = mode.failure();
            return;
        }
        needs_sync = false;
        began = false;
        committed = db.in_transaction_waiting_since(oldest, body);
        if (!needs_sync)
            break;
        synced = true;
    }
    if (committed.ok()) {
        std::lock_guard lock(m_mutex);
        ++(synced ? m_synced : m_lazy);
        return;
    }
    // A connection left inside its transaction (its rollback failed) would hold the lock and fail
    // every later batch: it is closed, which ends the transaction, and opened again next time.
    if (!sqlite3_get_autocommit(db.handle()))
        m_db.reset();
    // The oldest write's wait is spent; the younger ones wait on for their own.
    bool locked = !began && m_db && m_db->last_error_code() == SQLITE_BUSY;
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < batch.size(); ++i) {
        if (locked && now - batch[i]->arrived < Database::kLockWait)
            again.push_back(batch[i]);
        else if (!failed_alone[i])
            batch[i]->result = committed.failure();
    }
}

}  // namespace vaxo
