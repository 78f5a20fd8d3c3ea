// A store too large to check before the start goes on is checked beside the running host: damage
// the check finds marks the store for the next start, a sound store is left unmarked, and a check
// under way ends when the host does.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "core/files.h"
#include "core/paths.h"
#include "core/sqlite.h"
#include "store/store_damage.h"
#include "store/store_integrity.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

namespace {

// A store of one table with an index over many rows, closed (the whole store in its one file).
std::string make_store(const std::string &dir) {
    const std::string path = join_path(dir, "jobs.sqlite3");
    auto db = Database::open(path).value();
    EXPECT_TRUE(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT);"
                        "CREATE INDEX t_name ON t(name);"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                        "INSERT INTO t(name) SELECT printf('name-%08d', i) FROM n;")
                    .ok());
    return path;
}

// Overwrites the index's last page: the table and the file's header still read, so the store
// opens and answers, but a check of the whole file finds the page.
void damage_the_index(const std::string &path) {
    int64_t page = 0;
    {
        auto db = Database::open(path).value();
        auto stmt = db.prepare("SELECT MAX(pageno) FROM dbstat WHERE name='t_name'").value();
        ASSERT_TRUE(stmt.step().value());
        page = stmt.column_int64(0).value();
    }
    std::string bytes = read_file(path).value();
    bytes.replace(static_cast<size_t>(page - 1) * 4096, 4096, std::string(4096, '\x5a'));
    ASSERT_TRUE(write_file(path, bytes).ok());
}

}  // namespace

TEST(StoreCheck, AStoreIsCheckedAtOpenOnlyUpToItsLimit) {
    TempDir dir;
    const std::string path = make_store(dir.path());
    EXPECT_TRUE(check_at_open(path));
    EXPECT_TRUE(check_at_open(path, 1 << 20));
    EXPECT_FALSE(check_at_open(path, 4096));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

static long fresh_pages_of_this_thread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// The check at open runs at every start: reading a small store in order before it takes no more
// fresh memory than the check itself.
TEST(StoreCheck, ASmallStoreIsCheckedAtOpenWithFewFreshPages) {
    TempDir dir;
    const std::string path = make_store(dir.path());
    auto db = Database::open(path).value();
    const long before = fresh_pages_of_this_thread();
    EXPECT_FALSE(check_store_integrity(db, path).has_value());
    const long used = fresh_pages_of_this_thread() - before;
    // Under the address sanitizer its shadow and its allocator fault in pages of their own, more in
    // a small test program whose heap is still cold; a filled read-ahead buffer (256 pages a MiB)
    // stays far above either bound.
    const long limit = kSanitized ? 192 : 128;
    EXPECT_LT(used, limit) << used << " pages faulted in to check a store of " << read_file(path).value().size() << " bytes";
}

TEST(StoreCheck, DamageFoundBesideTheRunningHostMarksTheStoreForTheNextStart) {
    TempDir dir;
    const std::string path = make_store(dir.path());
    {
        BackgroundStoreCheck sound(path);
        sound.wait();
    }
    EXPECT_EQ(store_damage_mark(path), std::nullopt);

    damage_the_index(path);
    ASSERT_TRUE(Database::open(path).ok());  // opening sees nothing wrong
    testing::internal::CaptureStderr();
    {
        BackgroundStoreCheck damaged(path);
        damaged.wait();
    }
    const std::string said = testing::internal::GetCapturedStderr();
    auto mark = store_damage_mark(path);
    ASSERT_TRUE(mark.has_value()) << said;
    EXPECT_NE(said.find("kept aside at the next start"), std::string::npos) << said;
}

TEST(StoreCheck, ACheckUnderWayEndsWithTheHost) {
    TempDir dir;
    const std::string path = make_store(dir.path());
    // Ended at once: it stops between the library's steps, or before it began; either way the
    // thread is gone and nothing is marked.
    { BackgroundStoreCheck stopped(path); }
    EXPECT_EQ(store_damage_mark(path), std::nullopt);
}
