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
    int kill_after_exchange = 0;  // killed right after the n-th exchange of a target (0: never)
    int pause_fd = -1;            // after its first exchange, says so on this pipe and waits to be killed
    int resume_fd = -1;           // before its first exchange, says so on `ready_fd` and waits for a byte here
    int ready_fd = -1;
};
StopPlan g_plan;
std::atomic<bool> g_armed{false};  // only in the exporting child, only during its export
std::atomic<int> g_steps{0};
std::atomic<int> g_renames{0};
std::atomic<int> g_exchanges{0};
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

// An exchange about to be made: the process waits there when planned.
void exchanging() {
    if (g_plan.resume_fd < 0 || g_exchanges.load() > 0)
        return;
    char byte = 0;
    (void)!write(g_plan.ready_fd, "x", 1);
    (void)!read(g_plan.resume_fd, &byte, 1);
}

// An exchange that has just put a copy at its target: the process stops there when planned. Two
// exports of one process whose exchanges overlapped (the first not yet recorded and kept when the
// second exchanged) end the process with 42 instead.
void exchanged() {
    int n = ++g_exchanges;
    if (n == 2 && record_names(g_plan.records).size() > 1)
        _exit(42);
    if (g_plan.kill_after_exchange == n)
        raise(SIGKILL);
    if (g_plan.pause_fd >= 0) {
        (void)!write(g_plan.pause_fd, "x", 1);
        for (;;)
            pause();
    }
}

extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
    int n = step_begins();
    if (n != 0 && g_plan.no_exchange && (flags & RENAME_EXCHANGE)) {
        step_ends(n);
        errno = EINVAL;
        return -1;
    }
    if (n != 0 && (flags & RENAME_EXCHANGE))
        exchanging();
    long result = counted(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags), n, true);
    if (result == 0 && n != 0 && (flags & RENAME_EXCHANGE))
        exchanged();
    return static_cast<int>(result);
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

    // Exports in a child that stops as `plan` says, then starts again (after `between`, what the
    // user does meanwhile); whether the child's export ran to its end (and answered success).
    bool export_in_child(const std::string &job, const std::string &destination, StopPlan plan,
                         const std::function<void()> &between = {}) {
        jobs.reset();
        pid_t child = start_exporting_child({{job, destination}}, plan);
        if (child < 0) {
            next_start();
            return false;
        }
        int status = wait_for_child(child);
        if (between)
            between();
        next_start();
        EXPECT_TRUE(WIFEXITED(status) ? WEXITSTATUS(status) == 0 : WTERMSIG(status) == SIGKILL) << status;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // A child process that runs the exports, each on a thread of its own, and stops as `plan`
    // says; it ends with 0 when every export answered success. The store is let go first (the
    // child is forked from one thread: a lock held by another would never be let go).
    pid_t start_exporting_child(const std::vector<std::pair<std::string, std::string>> &exports, StopPlan plan) {
        jobs.reset();
        // A thread just joined may still be counted for a moment while the kernel lets it go.
        for (int i = 0; i < 200 && thread_count() != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (thread_count() != 1) {
            ADD_FAILURE() << "threads still running before the fork: " << thread_count();
            return -1;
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
            g_exchanges = 0;
            g_armed = true;
            std::atomic<bool> all_ok{true};
            std::vector<std::thread> threads;
            for (const auto &[job, destination] : exports)
                threads.emplace_back([&, job = job, destination = destination] {
                    auto result = export_artifact_blocking(*service.value(), *auth, ExportRequest{job, destination, true});
                    if (!result.ok()) {
                        fprintf(stderr, "export failed: %s\n", result.error().c_str());
                        all_ok = false;
                    }
                });
            for (std::thread &thread : threads)
                thread.join();
            g_armed = false;
            _exit(all_ok ? 0 : 1);
        }
        g_plan = {};
        EXPECT_GT(child, 0);
        return child;
    }

    // The child's status once it has ended; one that never ends fails the test instead of holding it.
    static int wait_for_child(pid_t child) {
        int status = 0;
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
        return status;
    }

    // The next start: the store opened again in this process, which settles what was left.
    void next_start() {
        jobs.reset();  // the previous start ends first: the store takes one service at a time
        jobs = JobService::open(data_dir() + "/jobs.sqlite3", m_dir / "no-engine").value();
        settle_unfinished_exports(*jobs);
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

// What the user may do between a killed export and the next start, at every step the export can be
// killed at. Whatever the log says of the export, nothing the user made is removed, no hidden entry
// is left, and the user's original file is never lost: it is back at its place, or (when its place
// is taken) kept under a visible name beside it, which the start's notice names.
class ExportCrashThenUser : public ExportCrash {
protected:
    static constexpr const char *kOld = "OLD";
    static constexpr const char *kNew = "NEW";
    static constexpr const char *kUsers = "THE USER'S OWN";

    // Every entry the settling kept under a visible name.
    static std::vector<std::string> kept_names(const std::map<std::string, std::string> &files) {
        std::vector<std::string> kept;
        for (const auto &[path, bytes] : files) {
            std::string name = file_name(path).value_or(path);
            if (name.find(" (原文件") != std::string::npos || name.find(" (恢复") != std::string::npos)
                kept.push_back(name);
        }
        return kept;
    }
    static bool any_hidden(const std::map<std::string, std::string> &files) {
        for (const auto &[name, bytes] : files)
            if (name.find(kExportTemporaryPrefix) != std::string::npos)
                return true;
        return false;
    }
    static bool holds(const std::map<std::string, std::string> &files, const std::string &bytes) {
        for (const auto &[name, held] : files)
            if (held == bytes)
                return true;
        return false;
    }
    std::string notices() {
        std::string text;
        for (const StartupNotice &notice : jobs->take_startup_notices())
            text += notice.headline + "\n" + notice.text + "\n";
        return text;
    }

    // The target's device and inode numbers as the record writes them, replaced by another's, as if
    // the file saved there had been given the freed number.
    void reuse_inode_number(const struct stat &copy, const struct stat &saved) {
        const std::string was = std::string(1, '\0') + std::to_string(copy.st_dev) + '\0' + std::to_string(copy.st_ino) + '\0';
        const std::string is = std::string(1, '\0') + std::to_string(saved.st_dev) + '\0' + std::to_string(saved.st_ino) + '\0';
        for (const std::string &name : record_names(records())) {
            std::string path = records() + "/" + name;
            std::string bytes = read(path);
            for (size_t at = 0; (at = bytes.find(was, at)) != std::string::npos; at += is.size())
                bytes.replace(at, was.size(), is);
            int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            close(fd);
        }
    }

    struct Action {
        const char *name;
        bool folder_export;  // the result is a folder (city) rather than a file (sub/model.glb)
        // What the user does after the kill; whether there was anything to do it to.
        std::function<bool()> act;
        // What must hold after the next start besides what holds for every action.
        std::function<void(bool logged, bool acted, const std::map<std::string, std::string> &files)> check;
    };

    std::string target() const { return out("sub/model.glb"); }
    bool target_holds_copy() const { return read(target()) == kNew; }

    std::vector<Action> actions() {
        auto users_file_kept = [](bool logged, bool acted, const std::map<std::string, std::string> &files) {
            if (!acted)
                return;
            EXPECT_EQ(files.count("sub/model.glb") ? files.at("sub/model.glb") : "<none>", kUsers);
            if (!logged)
                EXPECT_TRUE(holds(files, kOld));
        };
        return {
            {"edits the copy in place", false,
             [this] {
                 if (!target_holds_copy())
                     return false;
                 int fd = open(target().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                 EXPECT_GE(fd, 0);
                 EXPECT_EQ(::write(fd, " EDITED", 7), 7);
                 close(fd);
                 return true;
             },
             [](bool logged, bool acted, const std::map<std::string, std::string> &files) {
                 if (!acted)
                     return;
                 EXPECT_EQ(files.count("sub/model.glb") ? files.at("sub/model.glb") : "<none>", "NEW EDITED");
                 if (!logged)
                     EXPECT_TRUE(holds(files, kOld));
             }},
            {"deletes the copy and saves a file of its own there, which gets the freed inode number", false,
             [this] {
                 if (!target_holds_copy())
                     return false;
                 struct stat copy, saved;
                 EXPECT_EQ(lstat(target().c_str(), &copy), 0);
                 EXPECT_EQ(unlink(target().c_str()), 0);
                 EXPECT_TRUE(write_file(target(), kUsers).ok());
                 EXPECT_EQ(lstat(target().c_str(), &saved), 0);
                 reuse_inode_number(copy, saved);
                 return true;
             },
             users_file_kept},
            {"deletes the copy and saves a file of its own there", false,
             [this] {
                 if (!target_holds_copy())
                     return false;
                 EXPECT_EQ(unlink(target().c_str()), 0);
                 EXPECT_TRUE(write_file(target(), kUsers).ok());
                 return true;
             },
             users_file_kept},
            {"saves over the copy by a rename, as editors do", false,
             [this] {
                 if (!target_holds_copy())
                     return false;
                 EXPECT_TRUE(write_file(target() + ".saving", kUsers).ok());
                 EXPECT_EQ(rename((target() + ".saving").c_str(), target().c_str()), 0);
                 return true;
             },
             users_file_kept},
            {"moves the folder", false,
             [this] {
                 EXPECT_EQ(rename(out("sub").c_str(), out("moved").c_str()), 0);
                 return true;
             },
             [](bool logged, bool, const std::map<std::string, std::string> &files) {
                 std::map<std::string, std::string> expected = {{"moved", "<folder>"},
                                                                {"moved/model.glb", logged ? kNew : kOld}};
                 EXPECT_EQ(files, expected);
             }},
            {"adds a file to the exported folder", true,
             [this] {
                 if (!exists(out("city/tileset.json")))
                     return false;
                 EXPECT_TRUE(write_file(out("city/mine.txt"), kUsers).ok());
                 return true;
             },
             [](bool logged, bool acted, const std::map<std::string, std::string> &files) {
                 if (!acted)
                     return;
                 EXPECT_EQ(files.count("city/mine.txt") ? files.at("city/mine.txt") : "<none>", kUsers);
                 EXPECT_TRUE(files.count("city/tileset.json"));
                 if (!logged)
                     EXPECT_TRUE(holds(files, kOld));
             }},
            {"finds the record's last entry cut short", false,
             [this] {
                 bool cut = false;
                 for (const std::string &name : record_names(records())) {
                     std::string path = records() + "/" + name;
                     struct stat st;
                     if (stat(path.c_str(), &st) == 0 && st.st_size > 3)
                         cut = truncate(path.c_str(), st.st_size - 3) == 0;
                 }
                 return cut;
             },
             [](bool logged, bool, const std::map<std::string, std::string> &files) {
                 if (!logged)
                     EXPECT_TRUE(holds(files, kOld));
             }},
        };
    }
};

TEST_F(ExportCrashThenUser, NothingTheUserMadeIsRemovedAndTheOriginalIsNeverLost) {
    for (const Action &action : actions()) {
        SCOPED_TRACE(action.name);
        auto old_files = [&] {
            if (action.folder_export) {
                ASSERT_TRUE(create_directories(out("city/tiles")).ok());
                ASSERT_TRUE(write_file(out("city/tiles/old.b3dm"), kOld).ok());
            } else {
                ASSERT_TRUE(create_directories(out("sub")).ok());
                ASSERT_TRUE(write_file(target(), kOld).ok());
            }
        };
        auto job = [&] { return registered(action.folder_export ? tiles_job() : glb_job(kNew)); };
        const std::string destination = action.folder_export ? out("city") : target();
        reset_out(old_files);
        const auto before = tree(out_dir());
        ASSERT_TRUE(export_in_child(job(), destination, {}));
        const auto after = tree(out_dir());
        int acted_on = 0;
        for (int step = 1;; ++step) {
            SCOPED_TRACE("killed after step " + std::to_string(step));
            ASSERT_LT(step, 400);
            reset_out(old_files);
            std::string exporting = job();
            bool acted = false;
            bool ran = export_in_child(exporting, destination, {Stop::KillAfter, step, false, {}},
                                       [&] { acted = action.act(); });
            const bool logged = exported(exporting);
            const auto files = tree(out_dir());
            const std::string told = notices();
            EXPECT_FALSE(any_hidden(files));
            EXPECT_TRUE(record_names(records()).empty());
            for (const std::string &kept : kept_names(files))
                EXPECT_NE(told.find(kept), std::string::npos) << kept << " is not told:\n" << told;
            if (!acted && std::string(action.name) != "moves the folder")
                EXPECT_EQ(files, logged ? after : before);
            action.check(logged, acted, files);
            acted_on += acted;
            if (ran)
                break;
        }
        EXPECT_GT(acted_on, 0);
    }
}

// The folder an unfinished export wrote into was moved where the next start cannot find it: nothing
// is removed, the record stays for a later start, and the user is told once where the file that
// stood there is kept. Once the folder is back, the export is undone.
TEST_F(ExportCrashThenUser, AFolderMovedOutOfReachKeepsItsRecordAndIsToldOnce) {
    reset_out([&] {
        ASSERT_TRUE(create_directories(out("sub")).ok());
        ASSERT_TRUE(write_file(target(), kOld).ok());
    });
    const std::string away = m_dir / "elsewhere";
    ASSERT_TRUE(create_directories(away).ok());
    StopPlan plan;
    plan.kill_after_exchange = 1;
    export_in_child(registered(glb_job(kNew)), target(), plan,
                    [&] { ASSERT_EQ(rename(out("sub").c_str(), (away + "/sub").c_str()), 0); });
    std::string told = notices();
    EXPECT_NE(told.find("no longer at " + out("sub")), std::string::npos) << told;
    EXPECT_NE(told.find(kExportTemporaryPrefix), std::string::npos) << told;
    EXPECT_EQ(record_names(records()).size(), 1u);
    EXPECT_EQ(read(away + "/sub/model.glb"), kNew);
    EXPECT_TRUE(holds(tree(away + "/sub"), kOld));

    next_start();
    EXPECT_EQ(notices(), "");  // told once
    EXPECT_EQ(record_names(records()).size(), 1u);

    ASSERT_EQ(rename((away + "/sub").c_str(), out("sub").c_str()), 0);
    next_start();
    EXPECT_EQ(tree(out_dir()), (std::map<std::string, std::string>{{"sub", "<folder>"}, {"sub/model.glb", kOld}}));
    EXPECT_TRUE(record_names(records()).empty());
}

// A record an older version wrote (a copy named by its device and inode alone) never proves a copy
// the export's own: nothing is removed, the copy it left stays, and the file the export replaced is
// kept beside it and told.
TEST_F(ExportCrashThenUser, ARecordOfAnOlderVersionRemovesNothingUnproved) {
    reset_out([&] { ASSERT_TRUE(write_file(out("model.glb"), kOld).ok()); });
    const std::string hidden = out(std::string(kExportTemporaryPrefix) + "0011223344556677");
    ASSERT_TRUE(write_file(hidden, kNew).ok());
    ASSERT_EQ(renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, out("model.glb").c_str(), RENAME_EXCHANGE), 0);
    struct stat copy, folder;
    ASSERT_EQ(lstat(out("model.glb").c_str(), &copy), 0);
    ASSERT_EQ(stat(out_dir().c_str(), &folder), 0);
    std::string bytes;
    for (const std::string &field :
         {std::string("E"), std::string("export-old"), std::string("T"), hidden, std::string("P"), out("model.glb"), hidden,
          std::to_string(copy.st_dev), std::to_string(copy.st_ino), std::to_string(folder.st_dev),
          std::to_string(folder.st_ino)})
        bytes += field + '\0';
    ASSERT_TRUE(create_directories(records()).ok());
    ASSERT_TRUE(write_file(records() + "/00112233aabbccdd.pending", bytes).ok());

    auto unrecorded = [](const std::string &) { return std::optional<bool>(false); };
    SettledExports settled = settle_abandoned_exports(records(), unrecorded);
    // The copy stays where it is (never proved the export's own), the old file beside it.
    EXPECT_EQ(tree(out_dir()), (std::map<std::string, std::string>{{"model (原文件).glb", kOld}, {"model.glb", kNew}}));
    ASSERT_EQ(settled.kept.size(), 1u);
    EXPECT_NE(settled.kept[0].find(out("model (原文件).glb")), std::string::npos) << settled.kept[0];
    EXPECT_TRUE(record_names(records()).empty());
}

// Two exports to one target at once, the process killed right after the second put its copy in
// place: they never overlap, so the target holds what the log says (the copy of the export that
// has its row, or the old file when none has), and nothing hidden is left.
TEST_F(ExportCrash, TwoExportsToOneTargetAtOnceEndAsTheLogSays) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        reset_out([&] { ASSERT_TRUE(write_file(out("model.glb"), "OLD").ok()); });
        std::map<std::string, std::string> bytes;
        std::string first = registered(glb_job("NEW-A")), second = registered(glb_job("NEW-B"));
        bytes[first] = "NEW-A";
        bytes[second] = "NEW-B";
        StopPlan plan;
        plan.kill_after_exchange = 2;
        pid_t child = start_exporting_child({{first, out("model.glb")}, {second, out("model.glb")}}, plan);
        ASSERT_GT(child, 0);
        int status = wait_for_child(child);
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "the two exports overlapped";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        next_start();
        std::string expected = "OLD";
        for (const ExportRow &row : export_rows())
            if (row.status == "exported" && bytes.count(row.job_id))
                expected = bytes[row.job_id];
        EXPECT_EQ(tree(out_dir()), (std::map<std::string, std::string>{{"model.glb", expected}}));
        EXPECT_TRUE(record_names(records()).empty());
    }
}

// The same across two instances of the host: each killed right after its exchange, neither in the
// log; the next start undoes them in the order their exchanges happened (whichever began first),
// and the old file is back.
TEST_F(ExportCrash, TwoInstancesKilledAfterExchangingOneTargetLeaveTheOldFile) {
    for (int round = 0; round < 4; ++round) {
        const bool later_began_first = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (later_began_first ? ", the later began first" : ""));
        reset_out([&] { ASSERT_TRUE(write_file(out("model.glb"), "OLD").ok()); });
        std::string first = registered(glb_job("NEW-A")), second = registered(glb_job("NEW-B"));
        int ready[2], resume[2], exchanged[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(resume, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(exchanged, O_CLOEXEC), 0);
        char byte = 0;
        StopPlan killed;  // the second to exchange, killed right after
        killed.kill_after_exchange = 1;
        pid_t second_child = -1;
        if (later_began_first) {
            // It has made its record and its copy, and waits before its exchange.
            killed.resume_fd = resume[0];
            killed.ready_fd = ready[1];
            second_child = start_exporting_child({{second, out("model.glb")}}, killed);
            ASSERT_GT(second_child, 0);
            EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        }
        StopPlan waits;
        waits.pause_fd = exchanged[1];
        pid_t waiting = start_exporting_child({{first, out("model.glb")}}, waits);
        ASSERT_GT(waiting, 0);
        EXPECT_EQ(::read(exchanged[0], &byte, 1), 1);  // the first has put its copy in place
        if (later_began_first)
            EXPECT_EQ(::write(resume[1], "x", 1), 1);
        else
            second_child = start_exporting_child({{second, out("model.glb")}}, killed);
        ASSERT_GT(second_child, 0);
        int status = wait_for_child(second_child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        kill(waiting, SIGKILL);
        status = wait_for_child(waiting);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        for (int fd : {ready[0], ready[1], resume[0], resume[1], exchanged[0], exchanged[1]})
            close(fd);
        next_start();
        EXPECT_FALSE(exported(first) || exported(second));
        EXPECT_EQ(tree(out_dir()), (std::map<std::string, std::string>{{"model.glb", "OLD"}}));
        EXPECT_TRUE(record_names(records()).empty());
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
