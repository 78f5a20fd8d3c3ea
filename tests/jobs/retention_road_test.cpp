// The clean-ups of results and attempts beside the job road: files are removed on a thread of
// their own, so submits, polls and retries are answered meanwhile; a process killed at any step
// of them leaves no row that names removed files, and nothing that no later start removes.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <utility>
#include <thread>

#include "artifacts/artifact_store.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/time.h"
#include "jobs/deferred_removal.h"
#include "jobs/job_store.h"
#include "registered_artifact.h"
#include "test_support/job_fixture.h"

using namespace vaxo;

namespace {

constexpr int64_t kDay = 86400;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A tree of `files` small files, a few hundred a folder, as a 3D Tiles result is.
void make_tree(const std::string &dir, int files) {
    for (int i = 0; i < files; ++i) {
        std::string folder = dir + "/tiles/" + std::to_string(i / 500);
        if (i % 500 == 0) {
            ASSERT_TRUE(create_directories(folder).ok());
        }
        std::string path = folder + "/" + std::to_string(i) + ".b3dm";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "b3dm tile bytes", 15), 15);
        close(fd);
    }
}

// Regular files under a folder.
int count_files(const std::string &dir) {
    int count = 0;
    DIR *handle = opendir(dir.c_str());
    if (!handle)
        return 0;
    while (dirent *entry = readdir(handle)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        FileKind kind = file_kind_no_follow(path);
        count += kind == FileKind::Directory ? count_files(path) : 1;
    }
    closedir(handle);
    return count;
}

void age(const std::string &path, int64_t seconds) {
    timespec times[2] = {{now() - seconds, 0}, {now() - seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class RetentionRoad : public JobFixture {
protected:
    void SetUp() override { ASSERT_TRUE(write_file(input_file(), "o 1\n").ok()); }

    std::string jobs_dir() const { return data_dir() + "/jobs"; }

    void put_ready_job(Database &db, const std::string &id) {
        ASSERT_TRUE(db.exec("INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,attempts,created_at) "
                            "VALUES ('" + id + "','/in','','3dtiles','{}','ready',1,1)")
                        .ok());
    }

    // A ready job whose 3D Tiles result of `files` files was made `age_days` ago; its retention
    // ends seven days after that.
    std::string result(Database &db, const std::string &id, int files, int64_t age_days, bool members) {
        put_ready_job(db, id);
        std::string attempt = jobs_dir() + "/" + id + "/attempt-1";
        std::string staged = attempt + "/artifact";
        make_tree(staged, files);
        if (members) {
            EXPECT_TRUE(register_artifact(db, id, "3dtiles", staged, files, true).ok());
        } else {
            EXPECT_TRUE(db.exec("INSERT INTO artifacts(artifact_id,job_id,attempt_id,kind,private_uri,size_bytes,"
                                "sha256,previewable,retention_until,state,created_at) VALUES ('artifact-" + id +
                                "','" + id + "',1,'directory','" + staged + "',1,'',1,0,'ready',0)")
                            .ok());
        }
        const int64_t made = now() - age_days * kDay;
        EXPECT_TRUE(db.exec("UPDATE artifacts SET created_at=" + std::to_string(made) + ", retention_until=" +
                            std::to_string(made + kArtifactRetentionSeconds) + " WHERE job_id='" + id + "'")
                        .ok());
        age(staged, age_days * kDay);
        age(attempt, age_days * kDay);
        return attempt;
    }
};

// Clocks for the sweep: the wait is passed when the test says so.
struct SteppedClock {
    std::atomic<int64_t> monotonic_ms{0};
    RetentionTiming timing() {
        RetentionTiming t;
        t.confirm_after = std::chrono::minutes(3);
        t.wall_seconds = [this] { return now() + monotonic_ms.load() / 1000; };
        t.monotonic = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(monotonic_ms.load()));
        };
        return t;
    }
};

}  // namespace

// While the sweep removes many expired files, a client that submits jobs and polls them is
// answered all along: submits are answered while the files are partly removed (a sweep that
// removed them inside a write of the store would hold every submit until all were gone), and
// every answer comes within a generous bound.
TEST_F(RetentionRoad, SubmitsAndPollsAreAnsweredWhileASweepRemovesManyFiles) {
    constexpr int kResults = 12, kFiles = 2000;
    constexpr double kGenerous = 5.0;  // seconds
    SteppedClock clock;
    { auto service = open_service(); }
    {
        auto db = inspect();
        for (int i = 0; i < kResults; ++i)
            result(db, "job-old-" + std::to_string(i), kFiles, 8, false);
    }
    // The expired files left, wherever the sweep keeps them until they are removed.
    auto left = [&] {
        int files = count_files(data_dir() + "/removing");
        for (int i = 0; i < kResults; ++i)
            files += count_files(jobs_dir() + "/job-old-" + std::to_string(i));
        return files;
    };
    auto service = open_service(FAKE_ENGINE_PATH, clock.timing());
    EXPECT_FALSE(service->sweep_retention_now());  // marks the clock only
    clock.monotonic_ms += 3 * 60 * 1000;

    std::atomic<bool> sweeping{true};
    std::thread sweeper([&] {
        EXPECT_TRUE(service->sweep_retention_now());
        sweeping.store(false);
    });
    double longest_submit = 0, longest_poll = 0;
    int submits = 0, answered_amid_removal = 0;
    while (sweeping.load()) {
        auto start = std::chrono::steady_clock::now();
        auto job = service->insert(request());
        longest_submit = std::max(longest_submit, seconds_since(start));
        EXPECT_TRUE(job.ok());
        ++submits;
        int now_left = left();
        answered_amid_removal += now_left > 0 && now_left < kResults * kFiles;
        for (int poll = 0; poll < 3 && job.ok(); ++poll) {
            start = std::chrono::steady_clock::now();
            EXPECT_TRUE(service->get(job->job_id).ok());
            longest_poll = std::max(longest_poll, seconds_since(start));
        }
    }
    sweeper.join();
    EXPECT_TRUE(service->wait_for_workers(std::chrono::seconds(60)));
    EXPECT_EQ(left(), 0);
    EXPECT_GT(answered_amid_removal, 0) << submits << " submits";
    EXPECT_LT(longest_submit, kGenerous);
    EXPECT_LT(longest_poll, kGenerous);
}

// A retry starts its engine at once; the old attempt, however big, is removed beside the run:
// with the removal held after its first batch, the job reads running all the same.
TEST_F(RetentionRoad, ARetryStartsAtOnceWhileItsOldAttemptIsRemovedBesideIt) {
    constexpr int kFiles = 3000;
    constexpr double kGenerous = 5.0;  // seconds
    std::promise<void> release_removal;
    std::shared_future<void> removal_released = release_removal.get_future().share();
    RetentionTiming timing = immediate_retention();
    timing.step_done = [removal_released] { removal_released.wait_for(std::chrono::seconds(60)); };
    auto service = open_service(FAKE_ENGINE_PATH, timing);
    // Let go before the service waits for its removal thread, also when an assertion ends the test.
    struct Release {
        std::promise<void> &promise;
        bool done = false;
        void operator()() {
            if (!std::exchange(done, true))
                promise.set_value();
        }
        ~Release() { (*this)(); }
    } release{release_removal};
    std::string engine_release = m_dir / "release";
    ScopedEnv env{{"FAKE_ENGINE_WAIT_FILE", engine_release}};
    auto job = service->insert(request()).value();
    wait_for(*service, job.job_id, [](const JobSnapshot &j) { return j.status == "running"; });
    ASSERT_TRUE(service->cancel(job.job_id).value());
    ASSERT_EQ(wait_until_ended(*service, job.job_id).status, "cancelled");
    const std::string old_attempt = jobs_dir() + "/" + job.job_id + "/attempt-1";
    make_tree(old_attempt + "/artifact", kFiles);  // a cancelled run's partial output

    auto start = std::chrono::steady_clock::now();
    // Queued again, or already running: the retry answers whatever its worker has written.
    const std::string retried = service->retry(job.job_id).value()->status;
    ASSERT_TRUE(retried == "queued" || retried == "running") << retried;
    auto running = wait_for(*service, job.job_id, [](const JobSnapshot &j) { return j.status == "running"; });
    EXPECT_EQ(running.status, "running");
    EXPECT_LT(seconds_since(start), kGenerous);
    EXPECT_FALSE(is_directory(old_attempt));
    EXPECT_GT(count_files(data_dir() + "/removing"), 0);  // still being removed beside the run
    release();
    ASSERT_TRUE(write_file(engine_release, "").ok());
    EXPECT_EQ(wait_until_ended(*service, job.job_id).status, "ready");
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         count_files(data_dir() + "/removing") > 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_files(data_dir() + "/removing"), 0);
}

// The host killed at each step of the sweep (each write, each batch of removals), then started
// again: no artifact row names a file that is gone, and the next start's sweep removes everything
// that expired, the attempt folders no row names included, and keeps what has not.
TEST_F(RetentionRoad, AProcessKilledAtAnyStepOfTheSweepLeavesNoRowWithoutItsFilesNorFilesNobodyRemoves) {
    auto members_missing = [&] {
        auto db = inspect();
        auto stmt = db.prepare("SELECT a.private_uri || '/' || m.relative_path FROM artifacts a JOIN artifact_members m "
                               "ON m.artifact_id=a.artifact_id");
        int missing = 0;
        while (stmt->step().value_or(false))
            missing += !is_regular_file(stmt->column_text(0).value());
        return missing;
    };
    bool finished = false;
    int kill_at = 1;
    for (; !finished; ++kill_at) {
        SCOPED_TRACE("killed at step " + std::to_string(kill_at));
        ASSERT_LT(kill_at, 100);
        (void)remove_path(data_dir());
        { auto service = open_service(); }
        std::string kept, abandoned;
        std::vector<std::string> expired;
        {
            auto db = inspect();
            for (int i = 0; i < 3; ++i)
                expired.push_back(result(db, "job-expired-" + std::to_string(i), 300, 8, true));
            kept = result(db, "job-kept", 40, 1, true);
            abandoned = jobs_dir() + "/job-gone/attempt-1";
            make_tree(abandoned, 300);
            age(abandoned, 8 * kDay);
        }

        pid_t child = fork();
        if (child == 0) {
            std::atomic<int> steps{0};
            RetentionTiming timing = immediate_retention();
            timing.step_done = [&] {
                if (steps.fetch_add(1) + 1 == kill_at)
                    raise(SIGKILL);
            };
            auto service = JobService::open(database_path(), FAKE_ENGINE_PATH, timing);
            _exit(service.ok() ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        finished = WIFEXITED(status);
        if (finished)
            ASSERT_EQ(WEXITSTATUS(status), 0);
        else
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(members_missing(), 0);

        { auto service = open_service(); }  // the next start sweeps at once here
        EXPECT_EQ(members_missing(), 0);
        auto db = inspect();
        EXPECT_EQ(query_text(db, "SELECT group_concat(job_id) FROM artifacts"), "job-kept");
        EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM jobs WHERE job_id LIKE 'job-expired-%' AND status='failed' "
                                 "AND message='私有产物已过期（保留期结束），请重新转换'"),
                  "3");
        for (const auto &attempt : expired)
            EXPECT_FALSE(is_directory(attempt));
        EXPECT_FALSE(is_directory(abandoned));
        EXPECT_EQ(count_files(data_dir() + "/removing"), 0);
        // Of every file made, only the kept result's remain.
        EXPECT_EQ(count_files(jobs_dir()), 40);
    }
    // The writes and each removal batch of the four trees were all stepped through.
    EXPECT_GT(kill_at, 8);
}

namespace {

// Mounts made by a test, taken away (deepest first, wherever they have moved) when it ends.
class TestMounts {
public:
    explicit TestMounts(std::string below) : m_below(std::move(below)) {}
    ~TestMounts() {
        for (int round = 0; round < 8; ++round) {
            std::vector<std::string> points = mounted_below();
            if (points.empty())
                return;
            for (auto it = points.rbegin(); it != points.rend(); ++it)
                umount2(it->c_str(), MNT_DETACH);
        }
    }
    // Binds `from` onto `onto`; the reason when that cannot be done here.
    std::optional<std::string> bind(const std::string &from, const std::string &onto) {
        if (mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "cannot bind-mount " + from + " here (" + os_message(errno) + "): the test needs root";
        return std::nullopt;
    }
    std::optional<std::string> tmpfs(const std::string &onto, const std::string &options) {
        if (mount("tmpfs", onto.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return "cannot mount a tmpfs here (" + os_message(errno) + "): the test needs root";
        return std::nullopt;
    }

private:
    std::vector<std::string> mounted_below() const {
        std::vector<std::string> points;
        std::string table = read_file("/proc/self/mountinfo").value_or("");
        for (size_t at = 0; at < table.size();) {
            size_t end = table.find('\n', at);
            std::string line = table.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? table.size() : end + 1;
            // id parent major:minor root mount-point ...
            size_t field = 0, start = 0;
            for (int skip = 0; skip < 4 && start != std::string::npos; ++skip)
                start = line.find(' ', start) + 1;
            field = line.find(' ', start);
            std::string point = line.substr(start, field - start);
            if (point.rfind(m_below + "/", 0) == 0)
                points.push_back(point);
        }
        std::sort(points.begin(), points.end());
        return points;
    }
    std::string m_below;
};

// Every regular file below a folder with its bytes.
std::map<std::string, std::string> files_below(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), dir).string()] = read_file(entry.path().string()).value();
    return files;
}

}  // namespace

// A user's folder or file bound into a discarded attempt (or the attempt itself a mount point):
// the removal takes the attempt's own files and nothing that the mount shows, and the line it
// writes for what stays names the mount point and EBUSY, not the folder left around it.
TEST_F(RetentionRoad, TheRemovalNeverEntersAMountInsideAnAttemptAndSaysWhyItLeftIt) {
    TestMounts mounts(m_dir.path());
    const std::string user = m_dir / "user";
    ASSERT_TRUE(create_directories(user + "/docs").ok());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(write_file(user + "/docs/note-" + std::to_string(i) + ".txt", "the user's " + std::to_string(i)).ok());
    ASSERT_TRUE(write_file(user + "/plan.txt", "the user's plan").ok());
    const auto users_files = files_below(user);

    struct Case {
        const char *name;
        std::string bound_from;  // below the user's folder
        std::string bound_onto;  // below the attempt ("" the attempt itself)
        bool folder;
    };
    const Case cases[] = {
        {"a user folder bound inside the output", "/docs", "/artifact/docs", true},
        {"a user file bound over a file of the output", "/plan.txt", "/artifact/plan.txt", false},
        {"the attempt folder itself a mount point", "/docs", "", true},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string attempt = jobs_dir() + "/job-mount-" + std::to_string(++round) + "/attempt-1";
        make_tree(attempt + "/artifact", 600);
        const std::string onto = attempt + c.bound_onto;
        if (c.folder)
            ASSERT_TRUE(create_directories(onto).ok());
        else
            ASSERT_TRUE(write_file(onto, "placeholder").ok());
        if (auto refused = mounts.bind(user + c.bound_from, onto))
            GTEST_SKIP() << *refused;

        DeferredRemoval removal(removal_folder(data_dir()));
        removal.start();
        testing::internal::CaptureStderr();
        removal.discard(attempt);
        const bool settled = removal.wait_until_empty(std::chrono::seconds(30));
        removal.stop();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(settled);

        EXPECT_EQ(files_below(user), users_files);
        EXPECT_NE(said.find("is a mount point"), std::string::npos) << said;
        EXPECT_NE(said.find(os_message(EBUSY)), std::string::npos) << said;
        EXPECT_EQ(said.find(os_message(ENOTEMPTY)), std::string::npos) << said;
        // Of the attempt's own files nothing is left, wherever the tree stands now.
        int own_left = 0;
        for (const std::string &place : {attempt, data_dir() + "/removing"})
            if (is_directory(place))
                for (const auto &entry : std::filesystem::recursive_directory_iterator(place))
                    own_left += entry.path().extension() == ".b3dm";
        EXPECT_EQ(own_left, 0);
    }
}

// A start on a disk with no room left: what the host's own removals left behind goes first, and
// the store opens with its history.
TEST_F(RetentionRoad, AStartOnAFullDiskFirstClearsTheHostsOwnLeftoversThenOpens) {
    TestMounts mounts(m_dir.path());
    ASSERT_TRUE(create_directories(data_dir()).ok());
    if (auto refused = mounts.tmpfs(data_dir(), "size=4m"))
        GTEST_SKIP() << *refused;
    std::string job_id;
    {
        auto service = open_service();
        ASSERT_TRUE(service);
        job_id = service->insert(request()).value().job_id;
        ASSERT_EQ(wait_until_ended(*service, job_id).status, "ready");
    }
    // A killed process's removal left a tree behind, and the disk filled up to its last byte.
    const std::string leftover = data_dir() + "/removing/4242-1-attempt-1";
    make_tree(leftover + "/artifact", 40);
    {
        int fd = open((leftover + "/artifact/big.b3dm").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(64 * 1024, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        for (char byte = 'y'; write(fd, &byte, 1) == 1;) {
        }
        close(fd);
    }
    int filler = 0;  // every inode too
    while (write_file(data_dir() + "/removing/4242-1-attempt-1/f" + std::to_string(filler), "").ok() && filler < 100000)
        ++filler;

    testing::internal::CaptureStderr();
    auto service = JobService::open(database_path(), FAKE_ENGINE_PATH, immediate_retention());
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(service.ok()) << service.error();
    EXPECT_FALSE(is_directory(leftover));
    auto jobs = service.value()->list(10);
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ(jobs->front().job_id, job_id);
}
