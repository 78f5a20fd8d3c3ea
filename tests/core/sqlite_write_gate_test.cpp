/*
 * Tests of the per-file write turn that Database hands to its connections: writers queued behind a
 * holder go in arrival order, a writer that never gets the turn fails at the lock limit, and the
 * turn comes back however in_transaction ends. Each connection opens the store with open_store and
 * records its id through insert, and writers_in_order reads the ids back in rowid order, which is
 * the order of the inserts. Blocking work runs in std::async futures, and waits are bounded by
 * kPatience. Any connection to the file can report the queue length through writers_waiting, and
 * becomes polls that count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "core/sqlite.h"
#include "test_support/temp_dir.h"

using namespace vaxo;
using std::chrono::steady_clock;

namespace {

// Far longer than any expected wait, so only a gate that is stuck reaches it.
constexpr auto kPatience = std::chrono::seconds(30);

Database open_store(const std::string &path) {
    auto db = Database::open(path);
    EXPECT_TRUE(db.ok()) << db.error();
    // IF NOT EXISTS lets every connection to the same file go through open_store.
    EXPECT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t(writer INTEGER)").ok());
    return db.release_value();
}

Status insert(Database &db, int writer) {
    auto stmt = TRY(db.prepare("INSERT INTO t VALUES (?1)"));
    TRY(stmt.bind(1, writer));
    return stmt.run();
}

std::vector<int64_t> writers_in_order(Database &db) {
    std::vector<int64_t> writers;
    auto stmt = db.prepare("SELECT writer FROM t ORDER BY rowid");
    EXPECT_TRUE(stmt.ok());
    while (stmt->step().value())
        writers.push_back(stmt->column_int64(0).value());
    return writers;
}

// Polls a count that has no event of its own to wait on.
bool becomes(const std::function<bool()> &reached) {
    auto deadline = steady_clock::now() + kPatience;
    // Gives true as soon as reached holds, or false once kPatience has passed, checking again
    // every millisecond.
    while (!reached()) {
        if (steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

// Writers that queue up behind the holder of the file's turn go in the order they came, whatever
// name each opened the file by.
TEST(Database, WritersOfOneFileTakeTheirTurnsInTheOrderTheyCame) {
    TempDir dir;
    const std::string path = dir / "store.sqlite3";
    Database observer = open_store(path);
    // The symlink gives the same file a second name; watching the queue through observer_by_link
    // shows that the turn belongs to the file, not to the path used to open it.
    std::filesystem::create_symlink(path, dir / "link.sqlite3");
    Database observer_by_link = open_store(dir / "link.sqlite3");
    std::promise<void> holding, let_go;
    // The holder takes the turn in a transaction and keeps it until let_go, so every writer
    // started after it has to queue.
    auto holder = std::async(std::launch::async, [&]() -> Status {
        Database db = open_store(path);
        return db.in_transaction([&]() -> Status {
            TRY(insert(db, -1));
            holding.set_value();
            // If let_go never comes, returning an error ends the transaction, so the holder does
            // not keep the turn forever.
            if (let_go.get_future().wait_for(kPatience) != std::future_status::ready)
                return make_error("never let go");
            return {};
        });
    });
    ASSERT_EQ(holding.get_future().wait_for(kPatience), std::future_status::ready);

    constexpr int kWriters = 5;
    std::vector<std::future<Status>> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(std::async(std::launch::async, [&, w]() -> Status {
            Database db = open_store(path);
            return db.in_transaction([&] { return insert(db, w); });
        }));
        // Each writer is started only after the queue has grown to w + 1, so writer w is queued
        // before writer w + 1 exists; after w = 2, for example, three are waiting.
        EXPECT_TRUE(becomes([&] { return observer_by_link.writers_waiting() == static_cast<size_t>(w + 1); })) << w;
    }
    let_go.set_value();
    ASSERT_EQ(holder.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(holder.get().ok());
    for (auto &writer : writers) {
        ASSERT_EQ(writer.wait_for(kPatience), std::future_status::ready);
        Status done = writer.get();
        EXPECT_TRUE(done.ok()) << done.error();
    }
    // The holder's -1 comes first, then 0 to 4 in the order the writers were started.
    EXPECT_EQ(writers_in_order(observer), (std::vector<int64_t>{-1, 0, 1, 2, 3, 4}));
    EXPECT_EQ(observer.writers_waiting(), 0u);
}

// A writer that never gets its turn gives up once the lock's limit has passed (counted from the
// start of its wait, not again for the lock), with the library's text, also when the holder is
// its own thread on another connection; the turn is free again after the holder commits.
TEST(Database, AWriterThatNeverGetsItsTurnGivesUpAtTheLockLimit) {
    // With same_thread true, the writer runs on the holder's own thread inside the holder's
    // transaction, so nothing can end that transaction while it waits; it can only give up.
    for (bool same_thread : {false, true}) {
        TempDir dir;
        const std::string path = dir / "store.sqlite3";
        Database holder = open_store(path);
        Database writer = open_store(path);
        Status late;
        steady_clock::duration waited{};
        auto write = [&] {
            auto started = steady_clock::now();
            // The whole in_transaction call is timed, so waited covers both the wait for the turn
            // and the wait for the lock. Landing between 4.9 and 8 seconds shows that the limit
            // was spent once, not twice.
            late = writer.in_transaction([&] { return insert(writer, 2); });
            waited = steady_clock::now() - started;
        };
        Status held = holder.in_transaction([&]() -> Status {
            TRY(insert(holder, 1));
            if (same_thread) {
                write();
            } else {
                auto other = std::async(std::launch::async, write);
                // A writer that has not returned after kPatience makes the holder's transaction
                // fail instead of blocking forever.
                if (other.wait_for(kPatience) != std::future_status::ready)
                    return make_error("the writer never came back");
            }
            return {};
        });
        EXPECT_TRUE(held.ok()) << held.error();
        ASSERT_TRUE(late.is_error()) << same_thread;
        EXPECT_NE(late.error().find("database is locked"), std::string::npos) << late.error();
        EXPECT_GE(waited, std::chrono::milliseconds(4900)) << same_thread;
        EXPECT_LT(waited, std::chrono::milliseconds(8000)) << same_thread;

        auto started = steady_clock::now();
        // After the holder commits, the turn is free, so this write should finish well inside 2
        // seconds.
        Status after = writer.in_transaction([&] { return insert(writer, 3); });
        EXPECT_TRUE(after.ok()) << after.error();
        EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(2)) << same_thread;
        // Row 2 never committed, so only the holder's 1 and this 3 are there.
        EXPECT_EQ(writers_in_order(writer), (std::vector<int64_t>{1, 3})) << same_thread;
    }
}

// The turn is given back however the transaction ends, and what may run inside one (a savepoint,
// a nested transaction that the library refuses) works as it did.
TEST(Database, TheTurnIsGivenBackOnEveryWayOutOfATransaction) {
    struct Case {
        const char *name;
        // Run inside db.in_transaction; whatever it returns decides whether the outer transaction
        // commits.
        std::function<Status(Database &)> body;
        const char *error;  // in the result, or null when it commits
        std::vector<int64_t> rows;
    };
    // Expected rows: a commit leaves 1 and then other's 9; a failure rolls back 1, leaving 9; the
    // savepoint undoes 2, leaving 1, 3 and 9; the refused nested transaction fails the outer one,
    // so its 1 is rolled back and only 9 remains.
    const Case cases[] = {
        {"commits", [](Database &db) { return insert(db, 1); }, nullptr, {1, 9}},
        {"fails",
         [](Database &db) -> Status {
             TRY(insert(db, 1));
             return make_error("no thanks");
         },
         "no thanks",
         {9}},
        {"savepoint undone inside",
         [](Database &db) -> Status {
             TRY(insert(db, 1));
             TRY(db.exec("SAVEPOINT step"));
             TRY(insert(db, 2));
             TRY(db.exec("ROLLBACK TO step"));
             TRY(db.exec("RELEASE step"));
             return insert(db, 3);
         },
         nullptr,
         {1, 3, 9}},
        {"nested on the same connection",
         [](Database &db) -> Status {
             TRY(insert(db, 1));
             return db.in_transaction([&] { return insert(db, 2); });
         },
         "cannot start a transaction within a transaction",
         {9}},
    };
    for (const auto &c : cases) {
        TempDir dir;
        const std::string path = dir / "store.sqlite3";
        Database db = open_store(path);
        Database other = open_store(path);
        Status done = db.in_transaction([&] { return c.body(db); });
        if (c.error) {
            ASSERT_TRUE(done.is_error()) << c.name;
            EXPECT_NE(done.error().find(c.error), std::string::npos) << c.name << ": " << done.error();
        } else {
            EXPECT_TRUE(done.ok()) << c.name << ": " << done.error();
        }
        auto started = steady_clock::now();
        // Every case ends with another connection writing; finishing under 2 seconds shows that
        // the turn was given back.
        Status next = other.in_transaction([&] { return insert(other, 9); });
        EXPECT_TRUE(next.ok()) << c.name << ": " << next.error();
        EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(2)) << c.name;
        EXPECT_EQ(writers_in_order(other), c.rows) << c.name;
    }
}
