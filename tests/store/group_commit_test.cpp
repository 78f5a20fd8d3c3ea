// Writes of many threads sharing commits: all of them land, a failing one is undone alone, a
// failed commit reaches every caller of its batch, and a lone write is not held back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "store/group_commit.h"
#include "store/store_connections.h"
#include "test_support/query_text.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

namespace {

constexpr auto kCommitLimit = std::chrono::seconds(20);

class GroupCommit : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = Database::open(m_path);
        ASSERT_TRUE(db.ok()) << db.error();
        ASSERT_TRUE(db->exec("CREATE TABLE rows(name TEXT PRIMARY KEY)").ok());
    }

    // The writer's connection counts its commits and refuses the one numbered m_refused_commit.
    GroupCommitWriter::Opener opener() {
        return [this]() -> Result<Database> {
            if (m_refused_openings > 0) {
                --m_refused_openings;
                return make_error("cannot open the test database");
            }
            Database db = TRY(open_store_file_with_log(m_path));
            sqlite3_commit_hook(db.handle(), &GroupCommit::on_commit, this);
            return db;
        };
    }

    static int on_commit(void *self) {
        auto *test = static_cast<GroupCommit *>(self);
        return ++test->m_commits == test->m_refused_commit ? 1 : 0;
    }

    static GroupCommitWriter::Write insert(const std::string &name, const std::string &then_fail = "") {
        return [name, then_fail](Database &db) -> Status {
            auto stmt = TRY(db.prepare("INSERT INTO rows(name) VALUES (?1)"));
            TRY(stmt.bind(1, name));
            TRY(stmt.run());
            if (!then_fail.empty())
                return make_error(then_fail);
            return {};
        };
    }

    std::string names() {
        auto db = Database::open(m_path);
        EXPECT_TRUE(db.ok());
        return query_text(*db, "SELECT COALESCE(group_concat(name, ','), '') FROM (SELECT name FROM rows ORDER BY name)");
    }

    // Runs the writes at once as the second batch: a first write leads and holds its batch open
    // until every one of them waits, so they all go into the next. Answers each write's result.
    std::vector<Status> second_batch(GroupCommitWriter &writer, const std::vector<GroupCommitWriter::Write> &writes) {
        std::promise<void> leading;
        Status first;
        std::thread leader([&] {
            first = writer.write([&](Database &db) -> Status {
                leading.set_value();
                EXPECT_TRUE(writer.wait_for_waiting(writes.size(), kCommitLimit));
                return insert("first")(db);
            });
        });
        EXPECT_EQ(leading.get_future().wait_for(kCommitLimit), std::future_status::ready);
        std::vector<Status> results(writes.size());
        std::vector<std::thread> callers;
        for (size_t i = 0; i < writes.size(); ++i)
            callers.emplace_back([&, i] { results[i] = writer.write(writes[i]); });
        for (auto &caller : callers)
            caller.join();
        leader.join();
        EXPECT_TRUE(first.ok()) << first.error();
        return results;
    }

    TempDir m_dir;
    std::string m_path = m_dir / "rows.sqlite3";
    std::atomic<int> m_commits{0};
    int m_refused_commit = 0;
    int m_refused_openings = 0;
};

}  // namespace

TEST_F(GroupCommit, WritesOfManyThreadsAllLand) {
    GroupCommitWriter writer(opener());
    constexpr int kThreads = 8, kEach = 25;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                failed += writer.write(insert(std::to_string(t) + "-" + std::to_string(i))).is_error();
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failed.load(), 0);
    auto db = Database::open(m_path);
    EXPECT_EQ(query_text(*db, "SELECT COUNT(*) FROM rows"), std::to_string(kThreads * kEach));
    EXPECT_LE(m_commits.load(), kThreads * kEach);
}

TEST_F(GroupCommit, WritesArrivingDuringACommitShareTheNext) {
    GroupCommitWriter writer(opener());
    auto results = second_batch(writer, {insert("a"), insert("b"), insert("c"), insert("d"), insert("e"), insert("f"),
                                         insert("g")});
    for (const auto &result : results)
        EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(m_commits.load(), 2);
    EXPECT_EQ(names(), "a,b,c,d,e,f,first,g");
}

TEST_F(GroupCommit, ABatchTakesAtMostItsBound) {
    GroupCommitWriter writer(opener());
    std::vector<GroupCommitWriter::Write> writes;
    for (size_t i = 0; i < GroupCommitWriter::kMaxBatch + 6; ++i)
        writes.push_back(insert("w" + std::to_string(i)));
    for (const auto &result : second_batch(writer, writes))
        EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(m_commits.load(), 3);  // the first, a full batch, the rest
}

TEST_F(GroupCommit, AFailingWriteIsUndoneAloneWhileItsNeighboursCommit) {
    struct Case {
        const char *what;
        GroupCommitWriter::Write failing;
        const char *error;
    };
    const Case cases[] = {
        {"answers a failure after writing", insert("y", "refused by the write"), "refused by the write"},
        {"breaks a constraint after writing",
         [](Database &db) -> Status {
             TRY(insert("y")(db));
             return insert("first")(db);
         },
         "UNIQUE constraint failed"},
    };
    for (const auto &c : cases) {
        m_commits = 0;
        {
            auto db = Database::open(m_path);
            ASSERT_TRUE(db->exec("DELETE FROM rows").ok());
        }
        GroupCommitWriter writer(opener());
        auto results = second_batch(writer, {insert("x"), c.failing, insert("z")});
        EXPECT_TRUE(results[0].ok()) << c.what;
        ASSERT_TRUE(results[1].is_error()) << c.what;
        EXPECT_NE(results[1].error().find(c.error), std::string::npos) << c.what << ": " << results[1].error();
        EXPECT_TRUE(results[2].ok()) << c.what;
        EXPECT_EQ(m_commits.load(), 2) << c.what;
        EXPECT_EQ(names(), "first,x,z") << c.what;
    }
}

TEST_F(GroupCommit, AFailedCommitReachesEveryCallerOfItsBatch) {
    GroupCommitWriter writer(opener());
    m_refused_commit = 2;
    auto results = second_batch(writer, {insert("a"), insert("b"), insert("c")});
    for (const auto &result : results) {
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error(), results[0].error());
    }
    EXPECT_EQ(names(), "first");
    // The next batch commits as usual.
    EXPECT_TRUE(writer.write(insert("d")).ok());
    EXPECT_EQ(names(), "d,first");
}

TEST_F(GroupCommit, AConnectionThatCannotOpenFailsItsBatchAndIsTriedAgain) {
    m_refused_openings = 1;
    GroupCommitWriter writer(opener());
    auto refused = writer.write(insert("a"));
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error(), "cannot open the test database");
    EXPECT_TRUE(writer.write(insert("b")).ok());
    EXPECT_EQ(names(), "b");
}

TEST_F(GroupCommit, ALoneWriteIsWrittenByItsCallerAtOnce) {
    GroupCommitWriter writer(opener());
    const auto caller = std::this_thread::get_id();
    std::thread::id writer_thread;
    Status written = writer.write([&](Database &db) -> Status {
        writer_thread = std::this_thread::get_id();
        return insert("alone")(db);
    });
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(writer_thread, caller);  // no hand-over, no waiting for company
    EXPECT_EQ(m_commits.load(), 1);    // committed before the caller got its answer
    EXPECT_EQ(names(), "alone");
}

// A write queued behind a batch that waits for a database locked elsewhere waits as long as one
// written alone, counted from its own arrival: not the batch's wait and then a whole one more, and
// not cut short by an older write that shares its batch.
TEST_F(GroupCommit, AQueuedWriteWaitsForALockedDatabaseFromItsOwnArrival) {
    using std::chrono::steady_clock;
    GroupCommitWriter writer(opener());
    auto holder = Database::open(m_path);
    ASSERT_TRUE(holder.ok()) << holder.error();
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());  // another connection, as another process would
    const auto start = steady_clock::now();
    // Arriving at 0 s (leads), 1 s and 3 s: the last two wait together behind the first.
    const double arrivals[] = {0, 1, 3};
    Status results[3];
    double answered[3] = {};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<int>(arrivals[i] * 1000)));
        callers.emplace_back([&, i] {
            results[i] = writer.write(insert("write" + std::to_string(i)));
            answered[i] = std::chrono::duration<double>(steady_clock::now() - start).count();
        });
    }
    for (auto &caller : callers)
        caller.join();
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(results[i].ok()) << i;
        EXPECT_NE(results[i].error().find("locked"), std::string::npos) << results[i].error();
        EXPECT_GE(answered[i], arrivals[i] + 4.5) << i;
        EXPECT_LT(answered[i], arrivals[i] + 6.0) << i;
    }

    ASSERT_TRUE(holder->exec("ROLLBACK").ok());
    Status after = writer.write(insert("after"));
    EXPECT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(names(), "after");
}

// A batch reaches the disk before its callers are answered when one of its writes must; a batch
// of lazy writes only reaches the log. The mode is the connection's synchronous setting while the
// batch is written (2 full, 1 normal), whoever leads it.
TEST_F(GroupCommit, ABatchIsSyncedWhenOneOfItsWritesMustBe) {
    struct Case {
        const char *name;
        std::vector<Durability> second;  // the writes of the shared batch
        int64_t mode;
        size_t synced, lazy;  // commits of each kind, the leading first batch (lazy) included
    };
    const Case cases[] = {
        {"all lazy", {Durability::Lazy, Durability::Lazy}, 1, 0, 2},
        {"one synced among lazy ones", {Durability::Lazy, Durability::Synced, Durability::Lazy}, 2, 1, 1},
        {"all synced", {Durability::Synced}, 2, 1, 1},
    };
    for (const auto &c : cases) {
        {
            auto db = Database::open(m_path);
            ASSERT_TRUE(db->exec("DELETE FROM rows").ok());
        }
        GroupCommitWriter writer(opener());
        std::promise<void> leading;
        std::thread leader([&] {
            Status first = writer.write(
                [&](Database &db) -> Status {
                    leading.set_value();
                    EXPECT_TRUE(writer.wait_for_waiting(c.second.size(), kCommitLimit));
                    return insert("first")(db);
                },
                Durability::Lazy);
            EXPECT_TRUE(first.ok()) << c.name;
        });
        ASSERT_EQ(leading.get_future().wait_for(kCommitLimit), std::future_status::ready) << c.name;
        std::vector<int64_t> modes(c.second.size(), -1);
        std::vector<std::thread> callers;
        for (size_t i = 0; i < c.second.size(); ++i)
            callers.emplace_back([&, i] {
                Status written = writer.write(
                    [&, i](Database &db) -> Status {
                        modes[i] = std::stoll(query_text(db, "PRAGMA synchronous"));
                        return insert("w" + std::to_string(i))(db);
                    },
                    c.second[i]);
                EXPECT_TRUE(written.ok()) << c.name << ": " << written.error();
            });
        for (auto &caller : callers)
            caller.join();
        leader.join();
        for (size_t i = 0; i < modes.size(); ++i)
            EXPECT_EQ(modes[i], c.mode) << c.name << ", write " << i;
        EXPECT_EQ(writer.synced_commits(), c.synced) << c.name;
        EXPECT_EQ(writer.lazy_commits(), c.lazy) << c.name;
    }
}

// Numbers that lazy writes hand out stay within what synced batches reserved: a lazy write the
// reserve does not cover is written synced, which reserves ahead. Here each write hands out one
// number (a row) and each synced batch reserves two more than are given out.
TEST_F(GroupCommit, ALazyWriteTheReserveDoesNotCoverIsWrittenSynced) {
    GroupCommitWriter writer(opener());
    int64_t reserved = 2;
    auto given = [](Database &db) { return std::stoll(query_text(db, "SELECT COUNT(*) FROM rows")); };
    NumberReserve reserve;
    reserve.covers = [&](Database &db, size_t more) -> Result<bool> {
        return given(db) + static_cast<int64_t>(more) <= reserved;
    };
    reserve.reserve_ahead = [&](Database &db) -> Status {
        reserved = given(db) + 2;
        return {};
    };
    writer.set_number_reserve(reserve);
    std::vector<size_t> synced_after;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(writer.write(insert("w" + std::to_string(i)), Durability::Lazy).ok());
        synced_after.push_back(writer.synced_commits());
    }
    EXPECT_EQ(synced_after, (std::vector<size_t>{0, 0, 1, 1, 1, 2}));
    EXPECT_EQ(writer.lazy_commits(), 4u);
    EXPECT_EQ(reserved, 8);
}

// A write body that throws: its caller gets the exception, nothing of its batch is committed, and
// every later write answers the writer's poisoned text instead of touching a half-done store.
TEST_F(GroupCommit, AThrowingWritePoisonsTheWriter) {
    GroupCommitWriter writer(opener(), "rows writer poisoned");
    ASSERT_TRUE(writer.write(insert("before")).ok());
    EXPECT_THROW((void)writer.write([](Database &db) -> Status {
        TRY(insert("half")(db));
        throw std::runtime_error("the write failed half-way");
    }),
                 std::runtime_error);
    Status after = writer.write(insert("after"));
    ASSERT_TRUE(after.is_error());
    EXPECT_EQ(after.error(), "rows writer poisoned");
    EXPECT_EQ(names(), "before");
}

// The writes that shared a batch with a throwing one are answered as every later write is: the
// poisoned text with its code, by which callers tell it from other failures.
TEST_F(GroupCommit, TheNeighboursOfAThrowingWriteAreAnsweredWithTheCode) {
    GroupCommitWriter writer(opener(), "rows writer poisoned");
    std::promise<void> leading;
    std::thread leader([&] {
        EXPECT_TRUE(writer.write([&](Database &db) -> Status {
                              leading.set_value();
                              EXPECT_TRUE(writer.wait_for_waiting(3, kCommitLimit));
                              return insert("first")(db);
                          })
                        .ok());
    });
    ASSERT_EQ(leading.get_future().wait_for(kCommitLimit), std::future_status::ready);
    Status before, after;
    bool thrown = false;
    std::thread first([&] { before = writer.write(insert("a")); });
    std::thread thrower([&] {
        try {
            (void)writer.write([](Database &) -> Status { throw std::runtime_error("the write failed half-way"); });
        } catch (const std::runtime_error &) {
            thrown = true;
        }
    });
    std::thread last([&] { after = writer.write(insert("b")); });
    for (std::thread *t : {&first, &thrower, &last, &leader})
        t->join();
    EXPECT_TRUE(thrown);
    for (const Status *neighbour : {&before, &after}) {
        ASSERT_TRUE(neighbour->is_error());
        EXPECT_EQ(neighbour->error(), "rows writer poisoned");
        EXPECT_EQ(neighbour->failure().code, kStorePoisonedCode);
    }
    EXPECT_EQ(names(), "first");
}
