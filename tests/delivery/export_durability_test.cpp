// What an export leaves on disk when the machine or the process stops: every copied file and
// directory is flushed before the export is reported; an export killed at any step, or cut by a
// power failure, ends at the next start either as it was before (the user's old files, no log row)
// or as it was answered (the new files and their row); and a full disk fails the export naming the
// destination only.
//
// This executable replaces the file-system calls an export makes (flushes, renames, removals,
// new folders) with counting ones (the test binary's own definitions win over the C library's), so
// the test can see what was flushed, holding which bytes, make a flush fail, and kill the process
// at any one of those steps.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "artifacts/artifact_store.h"
#include "core/files.h"
#include "delivery/export_artifact.h"
#include "delivery/export_journal.h"
#include "delivery/export_output.h"
#include "delivery/export_settle.h"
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

// Where a process running an export stops: killed before or after its n-th file-system step, or
// cut off by a power failure right after its n-th rename, when everything not yet flushed is lost
// (here: whatever of the export's records was not flushed).
enum class Stop { Never, KillBefore, KillAfter, PowerCutAfterRename };
struct StopPlan {
    Stop stop = Stop::Never;
    int at = 0;
    bool no_exchange = false;  // a file system that cannot exchange two entries
    std::string records;       // the export records' folder
};
StopPlan g_plan;
std::atomic<bool> g_armed{false};  // only in the exporting child, only during its export
std::atomic<int> g_steps{0};
std::atomic<int> g_renames{0};
// The export records whose names were flushed with their folder.
std::set<std::string> g_durable_records;

std::vector<std::string> record_names(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 8 && name.compare(name.size() - 8, 8, ".pending") == 0)
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

void record_flushed(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    record_synced(st);
    struct stat records;
    if (S_ISDIR(st.st_mode) && !g_plan.records.empty() && stat(g_plan.records.c_str(), &records) == 0 &&
        records.st_ino == st.st_ino && records.st_dev == st.st_dev)
        for (const std::string &name : record_names(g_plan.records))
            g_durable_records.insert(name);
}

// The power fails: a record whose name was never flushed is gone, any other keeps only the bytes
// it held when it was last flushed. The rename just made is taken to have reached the disk.
[[noreturn]] void power_cut() {
    g_armed = false;
    for (const std::string &name : record_names(g_plan.records)) {
        std::string path = g_plan.records + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            continue;
        if (!g_durable_records.count(name)) {
            syscall(SYS_unlinkat, AT_FDCWD, path.c_str(), 0);
            continue;
        }
        auto flushed = g_synced.find({st.st_dev, st.st_ino});
        (void)!truncate(path.c_str(), flushed == g_synced.end() ? 0 : flushed->second);
    }
    raise(SIGKILL);
    _exit(99);
}

int step_begins() {
    if (!g_armed)
        return 0;
    int n = ++g_steps;
    if (g_plan.stop == Stop::KillBefore && n == g_plan.at)
        raise(SIGKILL);
    return n;
}

void step_ends(int n, bool rename = false) {
    if (n == 0)
        return;
    int saved = errno;
    if (g_plan.stop == Stop::KillAfter && n == g_plan.at)
        raise(SIGKILL);
    if (rename && g_plan.stop == Stop::PowerCutAfterRename && ++g_renames == g_plan.at)
        power_cut();
    errno = saved;
}

long counted(long result, int n, bool rename = false) {
    step_ends(n, rename);
    return result;
}

}  // namespace

extern "C" int fsync(int fd) {
    int n = step_begins();
    record_flushed(fd);
    return static_cast<int>(counted(syscall(SYS_fsync, fd), n));
}

extern "C" int fdatasync(int fd) {
    int n = step_begins();
    record_flushed(fd);
    return static_cast<int>(counted(syscall(SYS_fdatasync, fd), n));
}

// A flush of a whole file system: everything then under the directory it is asked through (the
// export's own copy) counts as flushed.
extern "C" int syncfs(int fd) {
    int n = step_begins();
    if (int e = g_syncfs_error.load()) {
        errno = e;
        return -1;
    }
    std::string dir = "/proc/self/fd/" + std::to_string(fd) + "/.";
    nftw(dir.c_str(), record_walked, 16, FTW_PHYS);
    return static_cast<int>(counted(syscall(SYS_syncfs, fd), n));
}

extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
    int n = step_begins();
    if (n != 0 && g_plan.no_exchange && (flags & RENAME_EXCHANGE)) {
        step_ends(n);
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(counted(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags), n, true));
}

extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    int n = step_begins();
    return static_cast<int>(counted(syscall(SYS_renameat2, from_dir, from, to_dir, to, 0), n, true));
}

extern "C" int rename(const char *from, const char *to) {
    int n = step_begins();
    return static_cast<int>(counted(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0), n, true));
}

extern "C" int unlinkat(int dir, const char *path, int flags) {
    int n = step_begins();
    return static_cast<int>(counted(syscall(SYS_unlinkat, dir, path, flags), n));
}

extern "C" int unlink(const char *path) {
    int n = step_begins();
    return static_cast<int>(counted(syscall(SYS_unlinkat, AT_FDCWD, path, 0), n));
}

extern "C" int rmdir(const char *path) {
    int n = step_begins();
    return static_cast<int>(counted(syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR), n));
}

extern "C" int mkdirat(int dir, const char *path, mode_t mode) {
    int n = step_begins();
    return static_cast<int>(counted(syscall(SYS_mkdirat, dir, path, mode), n));
}

extern "C" int mkdir(const char *path, mode_t mode) {
    int n = step_begins();
    return static_cast<int>(counted(syscall(SYS_mkdirat, AT_FDCWD, path, mode), n));
}

namespace vaxo {
namespace {

// The exports here run hundreds of times: on a memory file system their flushes cost nothing, and
// what the tests look at (what was flushed, kills, a simulated power cut) does not rest on a disk.
const bool kOnMemory = [] {
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 1);
    return true;
}();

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

// The exports of the tests below run in a child process that stops as planned; the next start is
// the store opened again in this process, which settles what the child left unfinished.
class ExportCrash : public ExportDurability {
protected:
    std::string records() const { return data_dir() + "/exports-pending"; }

    static int thread_count() {
        std::string status = read("/proc/self/status");
        size_t at = status.find("Threads:");
        return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
    }

    // Exports in a child that stops as `plan` says, then starts again; whether the child's export
    // ran to its end (and answered success).
    bool export_in_child(const std::string &job, const std::string &destination, StopPlan plan) {
        jobs.reset();  // the child is forked from one thread: a lock held by another would never be let go
        if (thread_count() != 1) {
            ADD_FAILURE() << "threads still running before the fork: " << thread_count();
            return false;
        }
        plan.records = records();
        g_plan = plan;
        pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            auto service = JobService::open(data_dir() + "/jobs.sqlite3", m_dir / "no-engine");
            if (!service)
                _exit(3);
            g_durable_records.clear();
            g_armed = true;
            auto result = export_artifact_blocking(*service.value(), *auth, ExportRequest{job, destination, true});
            g_armed = false;
            if (!result.ok())
                fprintf(stderr, "export failed: %s\n", result.error().c_str());
            _exit(result.ok() ? 0 : 1);
        }
        int status = 0;
        // A child that never ends fails the test instead of holding it.
        pid_t waited = 0;
        for (int i = 0; i < 6000 && waited == 0; ++i) {
            waited = waitpid(child, &status, WNOHANG);
            if (waited == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (waited == 0) {
            ADD_FAILURE() << "the exporting child did not end within a minute";
            kill(child, SIGKILL);
            waited = waitpid(child, &status, 0);
        }
        EXPECT_EQ(waited, child);
        g_plan = {};
        jobs = JobService::open(data_dir() + "/jobs.sqlite3", m_dir / "no-engine").value();
        settle_unfinished_exports(*jobs);
        EXPECT_TRUE(WIFEXITED(status) ? WEXITSTATUS(status) == 0 : WTERMSIG(status) == SIGKILL) << status;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    bool exported(const std::string &job) {
        for (const ExportRow &row : export_rows())
            if (row.job_id == job && row.status == "exported")
                return true;
        return false;
    }

    // Every entry below `dir` (hidden ones included) with a file's bytes.
    static std::map<std::string, std::string> tree(const std::string &dir, const std::string &prefix = "") {
        std::map<std::string, std::string> out;
        for (const std::string &name : entries(dir)) {
            std::string path = dir + "/" + name;
            struct stat st;
            lstat(path.c_str(), &st);
            if (S_ISDIR(st.st_mode)) {
                out[prefix + name] = "<folder>";
                for (auto &[inner, bytes] : tree(path, prefix + name + "/"))
                    out[inner] = bytes;
            } else {
                out[prefix + name] = read(path);
            }
        }
        return out;
    }

    // The user's folder as it was before an export.
    void reset_out(const std::function<void()> &old_files) {
        ASSERT_TRUE(remove_path(out_dir()).ok());
        ASSERT_TRUE(create_directories(out_dir()).ok());
        old_files();
    }

    // The job's artifact rows, so the job stays ready when the store is opened again.
    std::string registered(const std::string &job_id) {
        auto job = jobs->get(job_id).value().value();
        auto artifact = prepare_artifact(job_id, job.to, job.output, 0, false);
        EXPECT_TRUE(artifact.ok()) << artifact.error();
        auto written = jobs->store()->write_synced([&](Database &db) { return write_artifact_rows(db, *artifact, 1); });
        EXPECT_TRUE(written.ok()) << written.error();
        return job_id;
    }

    std::string shapefile_job() {
        std::string job_id;
        std::string dir = new_attempt(&job_id);
        for (const char *ext : {"shp", "shx", "dbf"})
            EXPECT_TRUE(write_file(dir + "/artifact." + ext, std::string("NEW ") + ext).ok());
        insert_job(job_id, "shp", dir + "/artifact.shp");
        return job_id;
    }

    struct Case {
        const char *name;
        std::function<std::string()> job;
        std::string destination;
        std::function<void()> old_files;
        bool no_exchange = false;
    };
    std::vector<Case> cases() {
        auto old_file = [this] { ASSERT_TRUE(write_file(out("model.glb"), "OLD").ok()); };
        return {
            {"a file over a file", [this] { return registered(glb_job("NEW")); }, out("model.glb"), old_file},
            {"a file over a file, on a file system that cannot exchange", [this] { return registered(glb_job("NEW")); },
             out("model.glb"), old_file, true},
            {"a folder over a folder", [this] { return registered(tiles_job()); }, out("city"),
             [this] {
                 ASSERT_TRUE(create_directories(out("city/tiles")).ok());
                 ASSERT_TRUE(write_file(out("city/tiles/old.b3dm"), "OLD").ok());
             }},
            {"a shapefile over one with a companion the new one lacks", [this] { return registered(shapefile_job()); },
             out("roads.shp"),
             [this] {
                 for (const char *ext : {"shp", "shx", "dbf", "prj"})
                     ASSERT_TRUE(write_file(out(std::string("roads.") + ext), std::string("OLD ") + ext).ok());
             }},
        };
    }
};

// Killed before and after each of its steps, an export ends at the next start either as it was
// (the old files, no row) or as answered (the new files and their row), never with the user's old
// file gone and nothing recorded, and with nothing hidden left behind.
TEST_F(ExportCrash, AnExportKilledAtAnyStepEndsAsItWasOrAsAnswered) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        reset_out(c.old_files);
        const auto before = tree(out_dir());
        ASSERT_TRUE(export_in_child(c.job(), c.destination, {Stop::Never, 0, c.no_exchange, {}}));
        const auto after = tree(out_dir());
        ASSERT_NE(before, after);
        int old_seen = 0, new_seen = 0;
        for (Stop stop : {Stop::KillBefore, Stop::KillAfter}) {
            for (int step = 1;; ++step) {
                SCOPED_TRACE((stop == Stop::KillBefore ? "before step " : "after step ") + std::to_string(step));
                ASSERT_LT(step, 400);
                reset_out(c.old_files);
                std::string job = c.job();
                bool ran = export_in_child(job, c.destination, {stop, step, c.no_exchange, {}});
                bool recorded = exported(job);
                EXPECT_EQ(tree(out_dir()), recorded ? after : before);
                EXPECT_TRUE(record_names(records()).empty());
                (recorded ? new_seen : old_seen)++;
                if (ran)
                    break;
            }
        }
        // Both ends were met: killed before its row, and after it.
        EXPECT_GT(old_seen, 0);
        EXPECT_GT(new_seen, 2);
    }
}

// The power fails right after any entry of the user's was moved: the record of the export was on
// disk before the move, so the next start puts the old files back.
TEST_F(ExportCrash, APowerCutAfterAnyMoveEndsWithTheOldFiles) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        reset_out(c.old_files);
        const auto before = tree(out_dir());
        int cuts = 0;
        for (int move = 1;; ++move) {
            SCOPED_TRACE("after rename " + std::to_string(move));
            ASSERT_LT(move, 100);
            reset_out(c.old_files);
            std::string job = c.job();
            if (export_in_child(job, c.destination, {Stop::PowerCutAfterRename, move, c.no_exchange, {}}))
                break;
            ++cuts;
            EXPECT_FALSE(exported(job));
            EXPECT_EQ(tree(out_dir()), before);
            EXPECT_TRUE(record_names(records()).empty());
        }
        EXPECT_GT(cuts, 0);
    }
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
    auto running = ExportJournal::begin(pending, "export-running");
    ASSERT_TRUE(running.ok()) << running.error();
    ASSERT_TRUE(running.value()->note_temporary(live, folder_mark_of(live)).ok());

    auto unrecorded = [](const std::string &) { return std::optional<bool>(false); };
    EXPECT_EQ(settle_abandoned_exports(pending, unrecorded).changed, 1u);
    EXPECT_FALSE(exists(abandoned));
    EXPECT_EQ(read(user_file), "keep");
    EXPECT_EQ(read(live), "in progress");
    EXPECT_EQ(entries(pending).size(), 1u);  // only the live export's record is left

    running = make_error("");  // the export ends and clears its record
    EXPECT_TRUE(entries(pending).empty());
    EXPECT_EQ(settle_abandoned_exports(pending, unrecorded).changed, 0u);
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
