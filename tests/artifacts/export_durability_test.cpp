// What an export leaves on disk when the machine or the process stops: every copied file and
// directory is flushed before the export is reported, hidden partial copies of a killed export are
// removed at the next start, and a full disk fails the export naming the destination only.
//
// This executable replaces fsync with a recording one (the test binary's own definition wins over
// the C library's), so the test can see which files and directories were flushed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

#include "artifacts/export_artifact.h"
#include "artifacts/export_journal.h"
#include "core/files.h"
#include "export_fixture.h"
#include "test_support/killed_export.h"

namespace {

std::mutex g_synced_mutex;
std::set<std::pair<dev_t, ino_t>> g_synced;

}  // namespace

extern "C" int fsync(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
        std::lock_guard lock(g_synced_mutex);
        g_synced.insert({st.st_dev, st.st_ino});
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace vaxo {
namespace {

bool was_synced(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    std::lock_guard lock(g_synced_mutex);
    return g_synced.count({st.st_dev, st.st_ino}) > 0;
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
