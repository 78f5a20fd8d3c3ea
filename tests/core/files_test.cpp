#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

TEST(Files, ARegularFileIsReadWholeWithoutFollowingOrWaiting) {
    TempDir dir;
    std::string large(200000, 'a');
    large[1000] = '\0';
    ASSERT_TRUE(write_file(dir / "large", large).ok());
    ASSERT_TRUE(write_file(dir / "empty", "").ok());
    ASSERT_EQ(symlink((dir / "large").c_str(), (dir / "link").c_str()), 0);
    ASSERT_TRUE(create_directories(dir / "directory").ok());
    // With no writer, a FIFO would hold a reader that waited for one.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char *name;
        std::string text;   // when read
        std::string error;  // "" when read
    } cases[] = {
        {"large", large, ""},
        {"empty", "", ""},
        {"link", "", os_message(ELOOP)},
        {"directory", "", os_message(EISDIR)},
        {"fifo", "", os_message(EINVAL)},
        {"missing", "", os_message(ENOENT)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_regular_file_no_follow(dir / c.name);
        EXPECT_EQ(read.ok() ? "" : read.error(), c.error);
        if (read.ok()) {
            EXPECT_EQ(*read, c.text);
        }
    }
    // The ordinary read follows the link.
    EXPECT_EQ(read_file(dir / "link").value_or(""), large);
}

TEST(Files, FoldersAreMadeWithTheirMissingParentsAndNothingElseCountsAsOne) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "file", "x").ok());
    ASSERT_EQ(mkdir((dir / "existing").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir / "existing").c_str(), (dir / "link-to-folder").c_str()), 0);
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    struct Case {
        const char *path;
        bool made;  // a folder is there afterwards and the call said so
    } cases[] = {
        {"a/b/c/d", true},          // three missing parents
        {"a/b/e", true},            // beside one made just now
        {"existing", true},         // already there
        {"link-to-folder", true},   // a link to a folder is one
        {"file", false},            // a file is in the way
        {"file/below", false},      // a file stands where a parent must be
        {"dangling", false},        // a link to nothing is not a folder
        {"dangling/below", false},  // nor a parent
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        auto made = create_directories(dir / c.path);
        struct stat st;
        EXPECT_EQ(made.ok(), c.made) << (made.ok() ? "" : made.error());
        EXPECT_EQ(stat((dir / c.path).c_str(), &st) == 0 && S_ISDIR(st.st_mode), c.made);
    }
}

TEST(Files, ATailIsTheLastBytesWithTheWholeSize) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "log", "first\nsecond\n").ok());
    ASSERT_TRUE(write_file(dir / "empty", "").ok());
    struct Case {
        const char *name;
        size_t limit;
        std::string bytes;
        uint64_t size;
    } cases[] = {
        {"log", 100, "first\nsecond\n", 13},
        {"log", 13, "first\nsecond\n", 13},
        {"log", 7, "second\n", 13},
        {"empty", 7, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit));
        auto tail = read_file_tail(dir / c.name, c.limit);
        ASSERT_TRUE(tail.ok()) << tail.error();
        EXPECT_EQ(tail->bytes, c.bytes);
        EXPECT_EQ(tail->size, c.size);
    }
    auto missing = read_file_tail(dir / "missing", 7);
    EXPECT_EQ(missing.is_error() ? missing.error() : "", os_message(ENOENT));
}
