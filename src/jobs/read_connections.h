#pragma once
// Read-only connections to jobs.sqlite3 for the reads of the window, the page and the agents.
// Each read borrows a connection no other thread uses meanwhile, opening one more when all are
// out, so a reader never waits on another reader nor (in the write-ahead log) on a writer. Opened
// connections are kept for the service's life: their number is the most reads ever run at once,
// and closing one while another connection holds a lock would leave its descriptor open anyway.
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "core/sqlite.h"

namespace vaxo {

class ReadConnections {
public:
    explicit ReadConnections(std::string path) : m_path(std::move(path)) {}

    // Runs fn(Database&) on a borrowed connection; fn answers a Result, or the opening's failure
    // is answered.
    template <typename Fn>
    auto with(Fn &&fn) -> decltype(fn(std::declval<Database &>())) {
        auto borrowed = borrow();
        if (borrowed.is_error())
            return make_error("open job store for reading: " + borrowed.error());
        struct Giveback {
            ReadConnections *pool;
            Database *db;
            ~Giveback() {
                std::lock_guard lock(pool->m_mutex);
                pool->m_free.push_back(db);
            }
        } giveback{this, borrowed.value()};
        return fn(*giveback.db);
    }

private:
    Result<Database *> borrow() {
        {
            std::lock_guard lock(m_mutex);
            if (!m_free.empty()) {
                Database *db = m_free.back();
                m_free.pop_back();
                return db;
            }
        }
        // Opened outside the lock: an opening that waits holds up no other reader.
        auto db = std::make_unique<Database>(TRY(Database::open_read_only(m_path)));
        std::lock_guard lock(m_mutex);
        m_all.push_back(std::move(db));
        return m_all.back().get();
    }

    std::string m_path;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Database>> m_all;
    std::vector<Database *> m_free;
};

}  // namespace vaxo
