#pragma once
// What the job workers and the reconciler use of jobs.sqlite3: a fixed few read-only connections
// for their looks, opened together and kept for the service's life, lent for one look at a time,
// and the store's one writer for every change, whose commits the writes of many workers share.
// Opening and closing a connection per run would leave descriptors behind: while another
// connection of the process holds a lock on the file, the database library keeps a closed
// connection's descriptor open (closing it would drop that lock), so the count would grow with
// every burst instead of returning to its idle value.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "core/sqlite.h"
#include "jobs/group_commit.h"

namespace vaxo {

class ConnectionPool {
public:
    ConnectionPool(std::string database_path, size_t size, std::shared_ptr<GroupCommitWriter> writer)
        : m_path(std::move(database_path)), m_size(size), m_writer(std::move(writer)) {}

    // Opens the connections if they are not open yet; the library's message when one cannot be.
    Status ensure_open() {
        std::lock_guard lock(m_mutex);
        if (!m_all.empty())
            return {};
        std::vector<std::unique_ptr<Database>> opened;
        for (size_t i = 0; i < m_size; ++i) {
            auto db = std::make_unique<Database>(TRY(Database::open_read_only(m_path)));
            // A first read opens the write-ahead log too: every descriptor is taken at once.
            TRY(db->exec("SELECT COUNT(*) FROM sqlite_master"));
            opened.push_back(std::move(db));
        }
        for (auto &db : opened) {
            m_free.push_back(db.get());
            m_all.push_back(std::move(db));
        }
        return {};
    }

    // Runs fn(Database&) on a lent read-only connection (waiting for one to be free). Fails when
    // the pool could not be opened.
    template <typename Fn>
    auto with(Fn &&fn) {
        using Answer = decltype(fn(std::declval<Database &>()));
        Database *db = nullptr;
        {
            std::unique_lock lock(m_mutex);
            m_returned.wait(lock, [&] { return !m_free.empty() || m_all.empty(); });
            if (m_free.empty()) {
                if constexpr (std::is_void_v<Answer>)
                    return;
                else
                    return Answer(make_error("job database connections are not open"));
            }
            db = m_free.back();
            m_free.pop_back();
        }
        struct Giveback {
            ConnectionPool *pool;
            Database *db;
            ~Giveback() {
                {
                    std::lock_guard lock(pool->m_mutex);
                    pool->m_free.push_back(db);
                }
                pool->m_returned.notify_one();
            }
        } giveback{this, db};
        return fn(*db);
    }

    // Runs a transaction body in the writer's next shared commit (see GroupCommitWriter).
    Status write(const GroupCommitWriter::Write &body, Durability durability = Durability::Synced) {
        return m_writer->write(body, durability);
    }

private:
    std::string m_path;
    size_t m_size;
    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<std::unique_ptr<Database>> m_all;
    std::vector<Database *> m_free;
    std::shared_ptr<GroupCommitWriter> m_writer;
};

}  // namespace vaxo
