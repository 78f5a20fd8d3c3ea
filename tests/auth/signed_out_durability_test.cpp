// What a sign-out leaves on disk when the machine stops during it: the mark that keeps every
// later start from restoring the session is flushed, file and folder, before the account service
// is asked to revoke the token, and before the stored item is touched.
//
// This executable replaces fsync with a recording one (the test binary's own definition wins over
// the C library's), so the test sees what a power cut would have kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <vector>

#include "auth_fixture.h"
#include "test_support/temp_dir.h"

namespace {

struct Flushed {
    dev_t device;
    ino_t inode;
    off_t size;
};
std::mutex g_flushed_mutex;
std::vector<Flushed> g_flushed;  // in the order flushed

}  // namespace

extern "C" int fsync(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
        std::lock_guard lock(g_flushed_mutex);
        g_flushed.push_back({st.st_dev, st.st_ino, st.st_size});
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace vaxo {
namespace {

// Where `path` was last flushed (with all its bytes, for a file); -1 when never.
int flushed_at(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    std::lock_guard lock(g_flushed_mutex);
    for (size_t i = g_flushed.size(); i-- > 0;)
        if (g_flushed[i].device == st.st_dev && g_flushed[i].inode == st.st_ino &&
            (!S_ISREG(st.st_mode) || g_flushed[i].size == st.st_size))
            return static_cast<int>(i);
    return -1;
}

class SignedOutDurability : public AuthFixture {};

TEST_F(SignedOutDurability, TheMarkReachesTheDiskBeforeTheTokenIsRevoked) {
    TempDir data;
    m_mark_path = data / "signed-out";
    restore({"s1", kStart + 3600, "r0", {}, {}, {}});
    m_transport->hold_next();
    auto signing_out = std::async(std::launch::async, [&] { return service().logout(); });
    ASSERT_TRUE(m_transport->wait_until_held());
    // The power goes now: the mark and its entry in the folder are on the disk, in that order,
    // and the item is as it was.
    int file = flushed_at(m_mark_path);
    int folder = flushed_at(data.path());
    EXPECT_GE(file, 0);
    EXPECT_GT(folder, file);
    EXPECT_TRUE(m_store->secret().has_value());
    m_transport->release();
    ASSERT_TRUE(signing_out.get().ok());
    // The item gone, so is the mark, and its removal is flushed as well.
    EXPECT_EQ(m_store->secret(), std::nullopt);
    EXPECT_EQ(access(m_mark_path.c_str(), F_OK), -1);
    EXPECT_GT(flushed_at(data.path()), folder);
}

}  // namespace
}  // namespace vaxo
