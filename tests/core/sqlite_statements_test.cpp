#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/sqlite.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

namespace {

// The texts of every statement the connection has open (kept or in use).
std::multiset<std::string> open_statements(const Database &db) {
    std::multiset<std::string> texts;
    for (sqlite3_stmt *stmt = sqlite3_next_stmt(db.handle(), nullptr); stmt; stmt = sqlite3_next_stmt(db.handle(), stmt))
        texts.insert(sqlite3_sql(stmt));
    return texts;
}

// How many of this process's descriptors are open on the file.
int descriptors_on(const std::string &path) {
    std::string target = std::filesystem::canonical(path).string();
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored).string() == target)
            ++count;
    }
    return count;
}

Database open_with_rows(const std::string &path) {
    auto db = Database::open(path);
    EXPECT_TRUE(db.ok()) << db.error();
    EXPECT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t(x INTEGER);"
                         "INSERT INTO t VALUES (1), (2), (3)")
                    .ok());
    return db.release_value();
}

int64_t first_int(Database &db, const std::string &sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error();
    EXPECT_TRUE(stmt->step().value());
    return stmt->column_int64(0).value();
}

}  // namespace

// The second prepare of a text gets the first one's statement back, started over and with its
// bindings cleared.
TEST(Database, AStatementIsParsedOncePerConnectionAndComesBackClean) {
    TempDir dir;
    Database db = open_with_rows(dir / "store.sqlite3");
    {
        auto bound = db.prepare("SELECT ?1");
        ASSERT_TRUE(bound.ok());
        ASSERT_TRUE(bound->bind(1, 7).ok());
        ASSERT_TRUE(bound->step().value());
        EXPECT_EQ(bound->column_int64(0).value(), 7);
    }
    {
        auto again = db.prepare("SELECT ?1");
        ASSERT_TRUE(again.ok());
        ASSERT_TRUE(again->step().value());
        EXPECT_TRUE(again->column_is_null(0));
    }
    EXPECT_EQ(first_int(db, "SELECT x FROM t ORDER BY x"), 1);  // left after its first row
    EXPECT_EQ(first_int(db, "SELECT x FROM t ORDER BY x"), 1);
    EXPECT_EQ(open_statements(db), (std::multiset<std::string>{"SELECT ?1", "SELECT x FROM t ORDER BY x"}));
}

// A text prepared again while its statement is in use (reading rows, here) gets a statement of
// its own, dropped with it; the kept one stays.
TEST(Database, AStatementInUseIsNeverHandedToASecondUser) {
    TempDir dir;
    Database db = open_with_rows(dir / "store.sqlite3");
    const std::string sql = "SELECT x FROM t ORDER BY x";
    std::vector<int64_t> outer_rows;
    {
        auto outer = db.prepare(sql);
        ASSERT_TRUE(outer.ok());
        while (outer->step().value()) {
            outer_rows.push_back(outer->column_int64(0).value());
            auto inner = db.prepare(sql);
            ASSERT_TRUE(inner.ok());
            int inner_rows = 0;
            while (inner->step().value())
                ++inner_rows;
            EXPECT_EQ(inner_rows, 3);
            EXPECT_EQ(open_statements(db).count(sql), 2u);
        }
    }
    EXPECT_EQ(outer_rows, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(open_statements(db).count(sql), 1u);

    // A Statement assigned over gives its old one back.
    auto first = db.prepare("SELECT 1");
    auto second = db.prepare("SELECT 2");
    ASSERT_TRUE(first.ok() && second.ok());
    first.value() = std::move(second.value());
    EXPECT_EQ(first_int(db, "SELECT 1"), 1);
    EXPECT_EQ(open_statements(db).count("SELECT 1"), 1u);
}

// At most 64 statements are kept; the least recently used goes first, and none that is in use.
TEST(Database, KeptStatementsAreBoundedDroppingTheLeastRecentlyUsed) {
    TempDir dir;
    Database db = open_with_rows(dir / "store.sqlite3");
    auto text = [](int n) { return "SELECT " + std::to_string(n); };
    for (int n = 0; n < 100; ++n)
        EXPECT_EQ(first_int(db, text(n)), n);
    std::multiset<std::string> expected;
    for (int n = 36; n < 100; ++n)
        expected.insert(text(n));
    EXPECT_EQ(open_statements(db), expected);

    EXPECT_EQ(first_int(db, text(36)), 36);  // used again: now the most recent
    EXPECT_EQ(first_int(db, text(100)), 100);
    auto kept = open_statements(db);
    EXPECT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept.count(text(36)), 1u);
    EXPECT_EQ(kept.count(text(37)), 0u);

    std::vector<Statement> held;
    for (int n = 200; n < 270; ++n)
        held.push_back(db.prepare(text(n)).release_value());
    EXPECT_EQ(open_statements(db).size(), 70u);
    held.clear();
    EXPECT_EQ(open_statements(db).size(), 64u);
}

// Once its user is done, a kept statement holds no read of the database: a checkpoint can copy
// every later commit back. (While the user still has it mid-rows, it cannot.)
TEST(Database, AKeptStatementLetsACheckpointFinishOnceItsUserIsDone) {
    TempDir dir;
    const std::string path = dir / "store.sqlite3";
    Database reader = open_with_rows(path);
    auto writer = Database::open(path);
    ASSERT_TRUE(writer.ok());
    auto checkpoint_finishes = [&] {
        EXPECT_TRUE(writer->exec("INSERT INTO t VALUES (4)").ok());
        int log = -1, copied = -1;
        EXPECT_EQ(sqlite3_wal_checkpoint_v2(writer->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied),
                  SQLITE_OK);
        EXPECT_GT(log, 0);
        return log == copied;
    };
    {
        auto reading = reader.prepare("SELECT x FROM t");
        ASSERT_TRUE(reading.ok());
        ASSERT_TRUE(reading->step().value());
        EXPECT_FALSE(checkpoint_finishes());
    }
    EXPECT_TRUE(checkpoint_finishes());
    EXPECT_EQ(open_statements(reader).count("SELECT x FROM t"), 1u);
}

// Closing finalises the kept statements so the library really closes the file (no connection left
// open behind the scenes); a statement still held then closes it when dropped. The kept
// statements follow the Database when it moves.
TEST(Database, ClosingFinalisesKeptStatementsAndLetsGoOfTheFile) {
    for (bool hold_one : {false, true}) {
        TempDir dir;
        const std::string path = dir / "store.sqlite3";
        std::optional<Statement> held;
        {
            Database first = open_with_rows(path);
            EXPECT_EQ(first_int(first, "SELECT COUNT(*) FROM t"), 3);
            Database moved = std::move(first);
            EXPECT_EQ(first_int(moved, "SELECT COUNT(*) FROM t"), 3);
            EXPECT_EQ(open_statements(moved).size(), 1u) << hold_one;
            if (hold_one) {
                held.emplace(moved.prepare("SELECT x FROM t ORDER BY x").release_value());
                ASSERT_TRUE(held->step().value());
            }
            Database other = open_with_rows(dir / "other.sqlite3");
            moved = std::move(other);  // closes the first file's connection
            EXPECT_EQ(descriptors_on(path), hold_one ? 1 : 0) << hold_one;
        }
        if (hold_one) {
            EXPECT_EQ(held->column_int64(0).value(), 1);
            held.reset();
        }
        EXPECT_EQ(descriptors_on(path), 0) << hold_one;
    }
}

// A text that does not prepare fails with the library's message every time, and is not kept.
TEST(Database, APrepareThatFailsGivesTheLibrarysMessageEachTime) {
    TempDir dir;
    Database db = open_with_rows(dir / "store.sqlite3");
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto stmt = db.prepare("SELECT * FROM missing");
        ASSERT_TRUE(stmt.is_error());
        EXPECT_EQ(stmt.error(), "no such table: missing");
    }
    EXPECT_TRUE(open_statements(db).empty());
}

namespace {

// A store whose table `t` has its first page overwritten: the file opens, a read of the table
// meets the damage.
std::string damaged_store(const std::string &dir) {
    const std::string path = dir + "/damaged.sqlite3";
    int64_t page = 0, page_size = 0;
    {
        Database db = open_with_rows(path);
        EXPECT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
        page = first_int(db, "SELECT rootpage FROM sqlite_schema WHERE name='t'");
        page_size = first_int(db, "PRAGMA page_size");
    }
    std::string bytes = read_file(path).value();
    bytes.replace(static_cast<size_t>((page - 1) * page_size), static_cast<size_t>(page_size),
                  std::string(static_cast<size_t>(page_size), '\x5a'));
    EXPECT_TRUE(write_file(path, bytes).ok());
    return path;
}

}  // namespace

// What damage means is the connection's owner's to say: without a hook a connection answers the
// library's text and writes nothing beside the file; its owner's hook is told of the damage met,
// and its verdict is the answer (a damage it does not confirm reads as an I/O error).
TEST(Database, DamageMetIsToldToTheOwnersHookAndNothingElse) {
    TempDir dir;
    const std::string path = damaged_store(dir.path());
    struct Case {
        const char *label;
        bool hooked;
        bool confirmed;
        int code;
    };
    const Case cases[] = {{"no hook", false, false, SQLITE_CORRUPT},
                          {"a hook that confirms it", true, true, SQLITE_CORRUPT},
                          {"a hook that takes it for a read error", true, false, SQLITE_IOERR}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Database db = Database::open(path).release_value();
        std::vector<std::string> told;
        if (c.hooked)
            db.on_corruption([&](const std::string &file, const std::string &message, auto) {
                told.push_back(file + ": " + message);
                return CorruptionVerdict{"judged: " + message, c.confirmed};
            });
        auto read = db.prepare("SELECT x FROM t");
        Status failed = read.ok() ? read->run() : Status(read.release_error());
        ASSERT_TRUE(failed.is_error());
        EXPECT_EQ(db.last_error_code(), c.code);
        if (c.hooked) {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0], path + ": database disk image is malformed");
            EXPECT_EQ(failed.error(), "judged: database disk image is malformed");
        } else {
            EXPECT_EQ(failed.error(), "database disk image is malformed");
        }
        EXPECT_FALSE(std::filesystem::exists(path + "-damage"));
    }
}

// A statement that is not kept (a second user of a text in use) may outlive its connection: it
// still reads, and it lets go of the file last.
TEST(Database, AStatementThatOutlivesItsConnectionStillAnswers) {
    TempDir dir;
    const std::string path = dir / "store.sqlite3";
    std::optional<Statement> loose;
    {
        Database db = open_with_rows(path);
        db.on_corruption([](const std::string &, const std::string &message, auto) {
            return CorruptionVerdict{message, true};
        });
        auto first = db.prepare("SELECT x FROM t ORDER BY x").release_value();
        loose.emplace(db.prepare("SELECT x FROM t ORDER BY x").release_value());
        ASSERT_TRUE(loose->step().value());
    }
    EXPECT_EQ(loose->column_int64(0).value(), 1);
    EXPECT_TRUE(loose->step().value());
    loose.reset();
    EXPECT_EQ(descriptors_on(path), 0);
}
