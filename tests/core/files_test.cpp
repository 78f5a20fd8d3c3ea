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
        if (read.ok())
            EXPECT_EQ(*read, c.text);
    }
    // The ordinary read follows the link.
    EXPECT_EQ(read_file(dir / "link").value_or(""), large);
}
