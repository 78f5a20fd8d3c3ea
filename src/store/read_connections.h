#pragma once
// Read-only connections to one database file. Each read borrows a connection no other thread
// uses meanwhile, opening one more when all are out, so a reader waits on no writer (the file
// keeps a write-ahead log) and on no other reader, up to a bound: beyond it a read waits for a
// connection to come back. The bound is what keeps the descriptors bounded: in a write-ahead log
// every open connection holds a lock on the file, and while one does the database library keeps
// the descriptor of any connection closed in this process (handing it to the next opening), so
// closing connections after a burst would give back no descriptor.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "core/sqlite.h"
#include "store/store_connections.h"

namespace vaxo {

class ReadConnections {
public:
    ReadConnections(std::string path, size_t most) : m_path(std::move(path)), m_most(most) {}

    // Opens connections until this many are idle (at start-up, while descriptors are plentiful);
    // the library's message when one cannot be opened.
    Status open_ahead(size_t count) {
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (m_idle.size() >= count || m_idle.size() + m_lent >= m_most)
                    return {};
            }
            auto db = std::make_unique<Database>(TRY(open_one()));
            std::lock_guard lock(m_mutex);
            m_idle.push_back(std::move(db));
        }
    }

    // Closes every idle connection: the next read opens one again.
    void close_idle() {
        std::vector<std::unique_ptr<Database>> closing;  // closed outside the lock
        std::lock_guard lock(m_mutex);
        closing.swap(m_idle);
    }

    // Runs fn(Database&) on a borrowed connection; fn answers a Result, or the opening's failure
    // is answered.
    template <typename Fn>
    auto with(Fn &&fn) -> decltype(fn(std::declval<Database &>())) {
        m_reads.fetch_add(1, std::memory_order_relaxed);
        auto borrowed = borrow();
        if (borrowed.is_error())
            return in_context("open a read connection: ", borrowed.failure());
        struct Giveback {
            ReadConnections *pool;
            std::unique_ptr<Database> db;
            ~Giveback() { pool->give_back(std::move(db)); }
        } giveback{this, borrowed.release_value()};
        return fn(*giveback.db);
    }

    const std::string &path() const { return m_path; }

    // How many reads were asked for (for tests: an idle host reads nothing).
    size_t reads() const { return m_reads.load(std::memory_order_relaxed); }

    // How many connections are open now, idle or lent (for tests).
    size_t open_count() const {
        std::lock_guard lock(m_mutex);
        return m_idle.size() + m_lent;
    }

private:
    Result<Database> open_one() {
        Database db = TRY(open_store_file_read_only(m_path));
        // A first read opens the write-ahead log too: every descriptor is taken at once.
        TRY(db.exec("SELECT COUNT(*) FROM sqlite_master"));
        return db;
    }

    Result<std::unique_ptr<Database>> borrow() {
        {
            std::unique_lock lock(m_mutex);
            m_returned.wait(lock, [&] { return !m_idle.empty() || m_idle.size() + m_lent < m_most; });
            ++m_lent;
            if (!m_idle.empty()) {
                auto db = std::move(m_idle.back());
                m_idle.pop_back();
                return db;
            }
        }
        // Opened outside the lock (its place is held): an opening that waits holds up no reader.
        auto opened = open_one();
        if (opened.is_error()) {
            {
                std::lock_guard lock(m_mutex);
                --m_lent;
            }
            m_returned.notify_one();
            return opened.release_error();
        }
        return std::make_unique<Database>(opened.release_value());
    }

    void give_back(std::unique_ptr<Database> db) {
        {
            std::lock_guard lock(m_mutex);
            --m_lent;
            m_idle.push_back(std::move(db));
        }
        m_returned.notify_one();
    }

    std::string m_path;
    size_t m_most;
    mutable std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<std::unique_ptr<Database>> m_idle;
    size_t m_lent = 0;  // lent, or being opened
    std::atomic<size_t> m_reads{0};
};

}  // namespace vaxo
