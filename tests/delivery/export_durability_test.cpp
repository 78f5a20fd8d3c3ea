// What an export leaves on disk when the machine or the process stops: every copied file and
// directory is flushed before the export is reported, hidden partial copies of a killed export are
// removed at the next start, and a full disk fails the export naming the destination only.
//
// This executable replaces fsync and syncfs with recording ones (the test binary's own definitions
// win over the C library's), so the test can see what was flushed, holding which bytes, and can
// make a flush fail.
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "core/files.h"
#include "delivery/export_artifact.h"
#include "delivery/export_journal.h"
#include "export_fixture.h"
#include "test_support/killed_export.h"

namespace {

// Every flushed file or directory, with its size when it was flushed.
std::mutex g_synced_mutex;
std::map<std::pair<dev_t, ino_t>, off_t> g_synced;
// The error a file-system flush answers instead of flushing (0: none).
std::atomic<int> g_syncfs_error{0};

void record_synced(const struct stat &st) {
    std::lock_guard lock(g_synced_mutex);
    g_synced[{st.st_dev, st.st_ino}] = st.st_size;
}

int record_walked(const char *, const struct stat *st, int, struct FTW *) {
    record_synced(*st);
    return 0;
}

}  // namespace

extern "C" int fsync(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0)
        record_synced(st);
    return static_cast<int>(syscall(SYS_fsync, fd));
}

// A flush of a whole file system: everything then under the directory it is asked through (the
// export's own copy) counts as flushed.
extern "C" int syncfs(int fd) {
    if (int e = g_syncfs_error.load()) {
        errno = e;
        return -1;
    }
    std::string dir = "/proc/self/fd/" + std::to_string(fd) + "/.";
    nftw(dir.c_str(), record_walked, 16, FTW_PHYS);
    return static_cast<int>(syscall(SYS_syncfs, fd));
}

namespace vaxo {
namespace {

// Flushed, and (a file) holding all of its bytes then.
bool was_synced(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    std::lock_guard lock(g_synced_mutex);
    auto found = g_synced.find({st.st_dev, st.st_ino});
    return found != g_synced.end() && (!S_ISREG(st.st_mode) || found->second == st.st_size);
}

class ExportDurability : public ExportFixture {
protected:
    Result<ExportResult> run(const std::string &job_id, const std::string &destination, bool overwrite = false) {
        return export_artifact_blocking(*jobs, *auth, ExportRequest{job_id, destination, overwrite});
    }
};

TEST_F(ExportDurability, EveryExportedFileAndDirectoryIsFlushedBeforeTheAnswer) {
    std::string tiles = tiles_job();
    std::string glb = glb_job("GLB");
    {
        std::lock_guard lock(g_synced_mutex);
        g_synced.clear();
    }
    ASSERT_TRUE(run(tiles, out("city-3dtiles")).ok());
    ASSERT_TRUE(run(glb, out("sub/model.glb")).ok());
    for (const std::string &path :
         {out("city-3dtiles"), out("city-3dtiles/tileset.json"), out("city-3dtiles/tiles"), out("city-3dtiles/tiles/0"),
          out("city-3dtiles/tiles/0/0.b3dm"), out("city-3dtiles/tiles/0/1.b3dm"), out_dir(), out("sub/model.glb"),
          out("sub")})
        EXPECT_TRUE(was_synced(path)) << path;
}

// A tree is flushed as a whole once its files are copied; when that flush fails nothing of the
// export is left and the copy it would have replaced stays.
TEST_F(ExportDurability, ATreeWhoseFlushFailsIsNotExported) {
    std::string tiles = tiles_job();
    ASSERT_TRUE(create_directories(out("city-3dtiles")).ok());
    ASSERT_TRUE(write_file(out("city-3dtiles/old.txt"), "OLD").ok());
    g_syncfs_error = EIO;
    auto failed = run(tiles, out("city-3dtiles"), true);
    g_syncfs_error = 0;
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "copy staged output " + out("city-3dtiles") + ": " + os_message(EIO));
    EXPECT_EQ(entries(out("city-3dtiles")), std::vector<std::string>{"old.txt"});
    EXPECT_EQ(entries(out_dir()), std::vector<std::string>{"city-3dtiles"});
    ASSERT_FALSE(export_rows().empty());
    EXPECT_EQ(export_rows().back().status, "failed");
}

TEST_F(ExportDurability, HiddenCopiesOfAKilledExportAreRemovedAndLiveOnesKept) {
    const std::string pending = m_dir / "pending";
    const std::string abandoned = out(std::string(kExportTemporaryPrefix) + "0123456789abcdef");
    ASSERT_TRUE(create_directories(abandoned).ok());
    ASSERT_TRUE(write_file(abandoned + "/part", "partial").ok());
    killed_mid_export(pending, abandoned);

    // A record that names a path of another kind is never acted on.
    const std::string user_file = out("mine.txt");
    ASSERT_TRUE(write_file(user_file, "keep").ok());
    killed_mid_export(pending, user_file);

    // An export still running in this process.
    const std::string live = out(std::string(kExportTemporaryPrefix) + "fedcba9876543210");
    ASSERT_TRUE(write_file(live, "in progress").ok());
    auto running = ExportJournal::begin(pending);
    ASSERT_TRUE(running.ok()) << running.error();
    ASSERT_TRUE(running.value()->note(live).ok());

    EXPECT_EQ(remove_abandoned_export_copies(pending), 1u);
    EXPECT_FALSE(exists(abandoned));
    EXPECT_EQ(read(user_file), "keep");
    EXPECT_EQ(read(live), "in progress");
    EXPECT_EQ(entries(pending).size(), 1u);  // only the live export's record is left

    running = make_error("");  // the export ends and clears its record
    EXPECT_TRUE(entries(pending).empty());
    EXPECT_EQ(remove_abandoned_export_copies(pending), 0u);
    EXPECT_EQ(read(live), "in progress");
}

// A destination on a disk with no room left (a small tmpfs mounted for the test).
TEST_F(ExportDurability, AFullDiskFailsNamingTheDestinationNotThePrivateCopy) {
    const std::string disk = m_dir / "small-disk";
    ASSERT_TRUE(create_directories(disk).ok());
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << os_message(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};

    std::string glb = glb_job(std::string(256 * 1024, 'x'));
    const std::string staged = jobs->get(glb).value()->output;
    ASSERT_TRUE(write_file(disk + "/model.glb", "OLD").ok());
    auto full = run(glb, disk + "/model.glb", true);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), "copy staged output " + disk + "/model.glb: " + os_message(ENOSPC));
    EXPECT_EQ(full.error().find(staged), std::string::npos);
    EXPECT_EQ(read(disk + "/model.glb"), "OLD");
    EXPECT_EQ(entries(disk), std::vector<std::string>{"model.glb"});
    ASSERT_FALSE(export_rows().empty());
    EXPECT_EQ(export_rows().back().status, "failed");
}

}  // namespace
}  // namespace vaxo
