// The one access to a database file: a burst of reads leaves no more connections and descriptors
// behind than the few kept, and a store left half-changed answers with its code wherever the
// failure is met.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "store/store_access.h"
#include "store/store_connections.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

namespace {

size_t open_descriptors() {
    size_t count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

class StoreAccessTest : public ::testing::Test {
protected:
    std::shared_ptr<StoreAccess> open_store() {
        auto db = Database::open(m_path);
        EXPECT_TRUE(db.ok()) << db.error();
        EXPECT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS rows(name TEXT)").ok());
        auto store = StoreAccess::open(db.release_value(), "rows store poisoned");
        EXPECT_TRUE(store.ok()) << store.error();
        return store.ok() ? store.release_value() : nullptr;
    }

    TempDir m_dir;
    std::string m_path = m_dir / "rows.sqlite3";
};

// Twice as many readers as connections may be open: each holds its connection until all the
// readers are in or a moment has passed.
size_t burst_of_reads(StoreAccess &store) {
    constexpr size_t kReaders = 2 * StoreAccess::kMostReaders;
    std::mutex mutex;
    std::condition_variable changed;
    size_t inside = 0, most_inside = 0, entered = 0;
    std::vector<std::thread> readers;
    for (size_t i = 0; i < kReaders; ++i)
        readers.emplace_back([&] {
            auto read = store.read([&](Database &db) -> Status {
                TRY(db.exec("SELECT COUNT(*) FROM rows"));
                std::unique_lock lock(mutex);
                most_inside = std::max(most_inside, ++inside);
                ++entered;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return entered == kReaders; });
                --inside;
                return {};
            });
            EXPECT_TRUE(read.ok()) << read.error();
        });
    for (auto &reader : readers)
        reader.join();
    EXPECT_EQ(entered, kReaders);
    return most_inside;
}

TEST_F(StoreAccessTest, ReadsAtOnceAreBoundedAndABurstLeavesNoMoreDescriptorsThanTheOneBefore) {
    auto store = open_store();
    ASSERT_TRUE(store->write_synced([](Database &db) { return db.exec("INSERT INTO rows VALUES ('a')"); }).ok());
    EXPECT_GT(burst_of_reads(*store), 1u);  // readers do not wait on each other below the bound
    const size_t after_first = open_descriptors();
    EXPECT_LE(store->open_readers_count(), StoreAccess::kMostReaders);
    EXPECT_LE(burst_of_reads(*store), StoreAccess::kMostReaders);
    EXPECT_LE(store->open_readers_count(), StoreAccess::kMostReaders);
    EXPECT_LE(open_descriptors(), after_first);
}

TEST_F(StoreAccessTest, AHalfChangedStoreAnswersItsTextWithTheCodeToEveryUse) {
    auto store = open_store();
    EXPECT_THROW((void)store->write_synced([](Database &) -> Status { throw std::runtime_error("body failed"); }),
                 std::runtime_error);
    auto write = store->write(Durability::Lazy, [](Database &db) { return db.exec("INSERT INTO rows VALUES ('b')"); });
    auto read = store->read([](Database &db) { return db.exec("SELECT 1"); });
    for (const Status *answer : {&write, &read}) {
        ASSERT_TRUE(answer->is_error());
        EXPECT_EQ(answer->error(), "rows store poisoned");
        EXPECT_TRUE(is_store_poisoned(answer->failure()));
    }
    // An ordinary failure is not taken for one.
    EXPECT_FALSE(is_store_poisoned(make_error("rows store poisoned")));
}

// A file has one writer in a process: a second access to it, by any name, is refused while the
// first lives, and made again once it has gone.
TEST_F(StoreAccessTest, AFileTakesASecondAccessOnlyOnceTheFirstHasGone) {
    auto first = open_store();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(symlink(m_path.c_str(), (m_dir / "alias.sqlite3").c_str()), 0);
    for (const std::string &name : {m_path, m_dir / "./rows.sqlite3", m_dir / "alias.sqlite3"}) {
        SCOPED_TRACE(name);
        auto second = StoreAccess::open(Database::open(name).release_value(), "second poisoned");
        ASSERT_TRUE(second.is_error());
        EXPECT_NE(second.error().find("has its writer in this process already"), std::string::npos) << second.error();
    }
    EXPECT_TRUE(first->write_synced([](Database &db) { return db.exec("INSERT INTO rows VALUES ('a')"); }).ok());
    first.reset();
    auto again = StoreAccess::open(Database::open(m_path).release_value(), "again poisoned");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE((*again)->write_synced([](Database &db) { return db.exec("INSERT INTO rows VALUES ('b')"); }).ok());
}

TEST(GroupCommitPoison, TheWritersOwnAnswerCarriesTheCode) {
    TempDir dir;
    const std::string path = dir / "rows.sqlite3";
    GroupCommitWriter writer([path] { return open_store_file_with_log(path); }, "writer poisoned");
    EXPECT_THROW((void)writer.write([](Database &) -> Status { throw std::runtime_error("body failed"); }),
                 std::runtime_error);
    Status after = writer.write([](Database &) -> Status { return {}; });
    ASSERT_TRUE(after.is_error());
    EXPECT_EQ(after.error(), "writer poisoned");
    EXPECT_TRUE(is_store_poisoned(after.failure()));
}

}  // namespace
