#include "jobs/group_commit.h"

#include <algorithm>

namespace vaxo {

Result<Database> open_connection_with_log(const std::string &path) {
    Database db = TRY(Database::open(path));
    // A first read opens the write-ahead log too.
    TRY(db.exec("SELECT COUNT(*) FROM sqlite_master"));
    return db;
}

Status GroupCommitWriter::write(const Write &write) {
    Pending me;
    me.write = &write;
    me.arrived = std::chrono::steady_clock::now();
    std::unique_lock lock(m_mutex);
    m_queue.push_back(&me);
    m_arrived.notify_all();
    while (!me.done) {
        if (!m_writing)
            lead(lock);
        else
            me.wake.wait(lock);
    }
    return std::move(me.result);
}

bool GroupCommitWriter::wait_for_waiting(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, limit, [&] { return m_queue.size() >= count; });
}

// Called with the lock held and no batch being written; returns with the lock held again.
void GroupCommitWriter::lead(std::unique_lock<std::mutex> &lock) {
    m_writing = true;
    std::vector<Pending *> batch;
    while (!m_queue.empty() && batch.size() < kMaxBatch) {
        batch.push_back(m_queue.front());
        m_queue.pop_front();
    }
    lock.unlock();
    std::vector<Pending *> again;
    write_batch(batch, again);
    lock.lock();
    m_writing = false;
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

void GroupCommitWriter::write_batch(const std::vector<Pending *> &batch, std::vector<Pending *> &again) {
    if (!m_db) {
        auto opened = m_open();
        if (opened.is_error()) {
            for (Pending *pending : batch)
                pending->result = make_error(opened.error());
            return;
        }
        m_db.emplace(opened.release_value());
    }
    Database &db = *m_db;
    std::vector<bool> failed_alone(batch.size(), false);
    auto oldest = batch.front()->arrived;
    for (const Pending *pending : batch)
        oldest = std::min(oldest, pending->arrived);
    bool began = false;
    Status committed = db.in_transaction_waiting_since(oldest, [&]() -> Status {
        began = true;
        for (size_t i = 0; i < batch.size(); ++i) {
            TRY(db.exec("SAVEPOINT grouped_write"));
            Status done = (*batch[i]->write)(db);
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
        return {};
    });
    if (committed.ok())
        return;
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
            batch[i]->result = make_error(committed.error());
    }
}

}  // namespace vaxo
