// Reads of the job store that fail for a moment (a flaky disk, a USB drive, a network home): the
// library answers such a read of a cold page as damage, but the store is not damaged, and the next
// start keeps its whole history.
//
// This executable replaces the read calls (the test binary's own definitions win over the C
// library's, for the database library too) so that reads of the store's file and of its
// write-ahead log fail with EIO while the test says so.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "core/files.h"
#include "store/store_damage.h"
#include "test_support/job_fixture.h"

namespace {

// Until when reads of the store fail (steady clock, in nanoseconds; 0: they do not), and how many
// more of them fail (once the count is spent, the window is over).
std::atomic<int64_t> g_failing_until{0};
std::atomic<int> g_failures_left{0};

int64_t steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether a read of `fd` fails now: the store's file or its log, while the window lasts.
bool read_fails(int fd) {
    if (steady_now() >= g_failing_until.load())
        return false;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    std::string path(target, static_cast<size_t>(length));
    if (!ends_with(path, "/jobs.sqlite3") && !ends_with(path, "/jobs.sqlite3-wal"))
        return false;
    if (g_failures_left.fetch_sub(1) > 0)
        return true;
    g_failing_until = 0;
    return false;
}

}  // namespace

extern "C" ssize_t pread64(int fd, void *buffer, size_t count, off_t offset) {
    if (read_fails(fd)) {
        errno = EIO;
        return -1;
    }
    return syscall(SYS_pread64, fd, buffer, count, offset);
}

extern "C" ssize_t pread(int fd, void *buffer, size_t count, off_t offset) { return pread64(fd, buffer, count, offset); }

extern "C" ssize_t read(int fd, void *buffer, size_t count) {
    if (read_fails(fd)) {
        errno = EIO;
        return -1;
    }
    return syscall(SYS_read, fd, buffer, count);
}

namespace vaxo {
namespace {

class StoreReadErrors : public JobFixture {
protected:
    void SetUp() override { ASSERT_TRUE(write_file(input_file(), "o 1\n").ok()); }
    void TearDown() override { g_failing_until = 0; }

    // Reads of the store fail for `span` or for the next `count` reads, whichever ends first.
    static void fail_reads(std::chrono::milliseconds span, int count) {
        g_failures_left = count;
        g_failing_until = steady_now() + std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
    }
};

// Reads of the store fail for a moment while the host runs: the failed command says it met a
// disk I/O error, the store is not marked damaged, commands work again once the disk does, and
// the next start lists every job, with no notice. Either the reads still fail when the store is
// looked at on its own, or they already work again (one read failed).
TEST_F(StoreReadErrors, APassingReadErrorIsToldAsOneAndTheNextStartKeepsTheHistory) {
    struct Case {
        const char *name;
        std::chrono::milliseconds span;
        int count;
        const char *said;
    };
    const Case cases[] = {
        {"reads fail for a second and a half", std::chrono::milliseconds(1500), 1 << 30, "could not be read"},
        {"one read fails", std::chrono::milliseconds(60000), 1, "found it sound"},
    };
    constexpr int kJobs = 3;
    int jobs = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto service = open_service();
        ASSERT_TRUE(service);
        for (int i = 0; i < kJobs; ++i, ++jobs) {
            auto job = service->insert(request());
            ASSERT_TRUE(job.ok()) << job.error();
            ASSERT_EQ(wait_until_ended(*service, job->job_id).status, "ready");
        }
        ASSERT_TRUE(service->list(10).ok());
        {
            // A change made elsewhere: every connection of the host reads the file again, cold.
            auto db = inspect();
            ASSERT_TRUE(db.exec("CREATE TABLE elsewhere_" + std::to_string(jobs) + "(x)").ok());
        }

        testing::internal::CaptureStderr();
        fail_reads(c.span, c.count);
        auto listed = service->list(10);
        std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(listed.is_error()) << "the reads did not fail";
        EXPECT_EQ(listed.error().rfind("disk I/O error", 0), 0u) << listed.error();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(said.find("is damaged"), std::string::npos) << said;
        EXPECT_FALSE(store_damage_mark(database_path())) << *store_damage_mark(database_path());

        while (steady_now() < g_failing_until.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto again = service->list(100);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again->size(), size_t(jobs));

        service.reset();
        service = open_service();
        ASSERT_TRUE(service);
        EXPECT_TRUE(service->take_startup_notices().empty());
        auto history = service->list(100);
        ASSERT_TRUE(history.ok()) << history.error();
        EXPECT_EQ(history->size(), size_t(jobs));
    }
}

}  // namespace
}  // namespace vaxo
