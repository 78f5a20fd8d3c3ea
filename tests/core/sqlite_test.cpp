/*
 * Tests of Database connections that share one SQLite file across threads: a write that meets
 * another connection's open transaction, many writers at once, and a read-only connection beside
 * an open write. Each test builds a fresh file in a TempDir and puts it in WAL mode before
 * anything else. Blocked work runs in a std::async task, so the main thread can end the blocking
 * transaction while the task waits. Every wait on a task has a time bound, so a stuck connection
 * fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/sqlite.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

// A write that finds the store locked by another connection waits: it goes through once the
// holder commits or rolls back, and gives up with the library's text once the limit has passed.
TEST(Database, AWriteWaitsForTheLockThenGoesThroughOrGivesUpAtTheLimit) {
    enum class Holder { Commits, RollsBack, KeepsIt };
    struct Case {
        const char *name;
        Holder holder;
    };
    const Case cases[] = {{"commits", Holder::Commits}, {"rolls back", Holder::RollsBack}, {"keeps it", Holder::KeepsIt}};
    for (const auto &c : cases) {
        TempDir dir;
        const std::string path = dir.path() + "/store.sqlite3";
        auto holder = Database::open(path);
        ASSERT_TRUE(holder.ok()) << c.name;
        ASSERT_TRUE(holder->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x INTEGER)").ok()) << c.name;
        // BEGIN IMMEDIATE takes the write lock at once, so the task's insert meets a lock that is
        // already held instead of racing for it.
        ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)").ok()) << c.name;

        std::promise<void> writing;
        auto started = std::chrono::steady_clock::now();
        auto written = std::async(std::launch::async, [&]() -> Status {
            // The promise only tells that the task has begun; the writer may not be waiting on the
            // lock yet, and in the Commits and RollsBack cases it then simply goes through, which
            // the checks below still accept.
            writing.set_value();
            auto writer = TRY(Database::open(path));
            auto stmt = TRY(writer.prepare("INSERT INTO t VALUES (2)"));
            return stmt.run();
        });
        writing.get_future().wait();
        // The holder never lets go here, so the task has to come back with an error by itself; the
        // floor of 4900 ms shows that it waited for the lock instead of failing at once.
        if (c.holder == Holder::KeepsIt) {
            ASSERT_EQ(written.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
            Status result = written.get();
            ASSERT_TRUE(result.is_error()) << c.name;
            EXPECT_NE(result.error().find("database is locked"), std::string::npos) << result.error();
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900)) << c.name;
            (void)holder->exec("ROLLBACK");
            continue;
        }
        ASSERT_TRUE(holder->exec(c.holder == Holder::Commits ? "COMMIT" : "ROLLBACK").ok()) << c.name;
        ASSERT_EQ(written.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
        Status result = written.get();
        EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
        // Under 4 seconds: the writer went through when the lock was released, not after waiting
        // out its limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.name;
    }
}

// Many connections of one process writing at once all get through, each in its turn.
TEST(Database, ConnectionsOfOneProcessTakeTurnsToWrite) {
    TempDir dir;
    const std::string path = dir.path() + "/store.sqlite3";
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(writer INTEGER, n INTEGER)").ok());
    }
    // 8 writers each inserting 40 rows, so the final count must be 320.
    constexpr int kWriters = 8, kWrites = 40;
    std::vector<std::future<Status>> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(std::async(std::launch::async, [&, w]() -> Status {
            auto db = TRY(Database::open(path));
            for (int n = 0; n < kWrites; ++n) {
                // Each insert is its own transaction, so the eight connections contend for the
                // lock 320 times.
                TRY(db.in_transaction([&]() -> Status {
                    auto stmt = TRY(db.prepare("INSERT INTO t VALUES (?1, ?2)"));
                    TRY(stmt.bind(1, w));
                    TRY(stmt.bind(2, n));
                    return stmt.run();
                }));
            }
            return {};
        }));
    for (auto &writer : writers) {
        ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        Status done = writer.get();
        EXPECT_TRUE(done.ok()) << done.error();
    }
    auto db = Database::open(path);
    ASSERT_TRUE(db.ok());
    auto stmt = db->prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->column_int64(0).value(), kWriters * kWrites);
}

// A read-only connection reads the last committed rows while a writer holds its transaction open
// (without waiting for it), and refuses to write.
TEST(Database, AReadOnlyConnectionReadsBesideAnOpenWriteAndNeverWrites) {
    TempDir dir;
    const std::string path = dir.path() + "/store.sqlite3";
    auto writer = Database::open(path);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1)").ok());
    // Row 2 sits in a transaction that is still open, so a reader should see only the committed
    // row 1.
    ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2)").ok());

    auto reader = Database::open_read_only(path);
    ASSERT_TRUE(reader.ok()) << reader.error();
    auto started = std::chrono::steady_clock::now();
    auto count = reader->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count.ok()) << count.error();
    ASSERT_TRUE(count->step().value_or(false));
    EXPECT_EQ(count->column_int64(0).value_or(-1), 1);
    // Under a second shows that the read did not wait on the writer's lock.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    Status refused = reader->exec("INSERT INTO t VALUES (3)");
    ASSERT_TRUE(refused.is_error());
    // Only a substring is checked because the full text comes from the library.
    EXPECT_NE(refused.error().find("readonly"), std::string::npos) << refused.error();
    EXPECT_TRUE(writer->exec("COMMIT").ok());

    EXPECT_TRUE(Database::open_read_only(dir.path() + "/missing.sqlite3").is_error());
}
