/*
 * Exercises how artifact folders are listed, digested, registered, expired and swept, against a
 * real job store in a temporary folder. Listings are checked for byte-order sorting, a SHA-256 per
 * file and one digest over the whole member list; registration for the single row each job keeps.
 * Most store tests set rows or file times directly while the service is closed, then open it again
 * and look at what the opening removed or changed. Others call the retention sweep, the
 * abandoned-attempt listing or the job-folder clean-up directly, so each rule can be seen on its
 * own.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>

#include "artifacts/artifact_store.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "core/time.h"
#include "jobs/attempt_workspace.h"
#include "store/store_access.h"
#include "jobs/job_store.h"
#include "jobs/retention_sweep.h"
#include "test_support/job_fixture.h"

using namespace vaxo;

namespace {

// Fails the calling test at once if the bytes cannot be written, so later checks never run against
// a missing file.
void touch(const std::string &path, const std::string &bytes = "x") { ASSERT_TRUE(write_file(path, bytes).ok()); }

// Sets both access and modification time to now minus the given seconds, keeping the current
// nanoseconds; a negative count puts the time in the future.
void set_mtime(const std::string &path, int64_t seconds_ago) {
    timespec now_ts;
    clock_gettime(CLOCK_REALTIME, &now_ts);
    timespec times[2];
    times[0] = times[1] = {now_ts.tv_sec - seconds_ago, now_ts.tv_nsec};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Adds a way to insert job rows by hand, so registration and clean-up can be driven without
// running a conversion.
class ArtifactStore : public JobFixture {
protected:
    // Every job gets the same input, format and a creation time of 1; only the id, status and
    // attempt count vary. Only the final insert is checked, not the binds.
    void put_job(Database &db, const std::string &id, const std::string &status, int attempts = 1) {
        auto stmt = db.prepare("INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,attempts,created_at) "
                               "VALUES (?1,'/in','','glb','{}',?2,?3,1)");
        (void)stmt->bind(1, id);
        (void)stmt->bind(2, status);
        (void)stmt->bind(3, attempts);
        ASSERT_TRUE(stmt->run().ok());
    }
};

}  // namespace

// Sorting compares raw bytes: "B.bin" precedes "a.bin" because 'B' is 0x42 and 'a' is 0x61, and
// "tiles/0/0.b3dm" precedes "tiles0" because '/' is 0x2F and '0' is 0x30. The empty folder adds no
// member.
TEST(ArtifactMembers, SortedByBytesWithDigests) {
    TempDir dir;
    ASSERT_TRUE(create_directories(dir / "out/tiles/0").ok());
    ASSERT_TRUE(create_directories(dir / "out/empty").ok());
    touch(dir / "out/a.bin", "a");
    touch(dir / "out/B.bin", "");
    touch(dir / "out/tiles/0/0.b3dm", "tile");
    touch(dir / "out/tiles0", "t0");
    auto members = artifact_members(dir / "out", dir / "out");
    ASSERT_TRUE(members.ok()) << members.error();
    std::vector<std::string> names;
    for (auto &m : *members)
        names.push_back(m.relative_path);
    EXPECT_EQ(names, (std::vector<std::string>{"B.bin", "a.bin", "tiles/0/0.b3dm", "tiles0"}));
    EXPECT_EQ((*members)[0].size_bytes, 0u);
    EXPECT_EQ((*members)[2].sha256, sha256_hex("tile"));

    // The digest depends on the member list only.
    Sha256 expected;
    // Rebuilds the expected digest by hand: each member contributes its path, a NUL, its size as
    // eight bytes lowest first, its hex digest text and another NUL, in list order.
    for (auto &m : *members) {
        expected.update(m.relative_path);
        expected.update(std::string(1, '\0'));
        for (int i = 0; i < 8; ++i)
            expected.update(std::string(1, static_cast<char>((m.size_bytes >> (8 * i)) & 0xff)));
        expected.update(m.sha256);
        expected.update(std::string(1, '\0'));
    }
    EXPECT_EQ(artifact_digest(*members), hex_digest(expected.finish()));

    // A link anywhere in the tree fails the whole listing, whatever it points at, and the error
    // names the link's own path.
    ASSERT_EQ(symlink("/etc/hostname", (dir / "out/tiles/link").c_str()), 0);
    auto linked = artifact_members(dir / "out", dir / "out");
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error(), "artifact must not contain symbolic links: " + (dir / "out/tiles/link"));
    ASSERT_EQ(unlink((dir / "out/tiles/link").c_str()), 0);
    // A named pipe is neither a file nor a folder, so the listing refuses it instead of reading
    // from it.
    ASSERT_EQ(mkfifo((dir / "out/pipe").c_str(), 0600), 0);
    auto piped = artifact_members(dir / "out", dir / "out");
    ASSERT_FALSE(piped.ok());
    EXPECT_EQ(piped.error(), "artifact member is not a file: " + (dir / "out/pipe"));
}

// Trees whose files are digested on several threads at once: every member must match the
// digest of the bytes written, whatever thread read it and in whatever order.
TEST(ArtifactMembers, DigestsOfManyFilesMatchTheirContents) {
    // Each tree is built twice over, on disk and in a map, so the listing can be checked file by
    // file against the bytes that were written.
    struct Tree {
        const char *name;
        int small_files;         // in folders of 50; every 7th is empty
        size_t large_file_size;  // one more file of this size when not 0
    };
    const Tree trees[] = {
        {"many small files", 2000, 0},
        {"one large file, not a whole number of read blocks", 0, (23u << 20) + 4099},
        {"a large file beside many small ones", 600, (17u << 20) + 1},
    };
    for (const auto &tree : trees) {
        SCOPED_TRACE(tree.name);
        TempDir dir;
        std::map<std::string, std::string> contents;  // relative path -> bytes
        for (int i = 0; i < tree.small_files; ++i) {
            std::string folder = "d" + std::to_string(i / 50);
            std::string relative = folder + "/f" + std::to_string(i) + ".b3dm";
            // Every seventh file is empty; the others have i*37 mod 9000 bytes, so file 1 has 37
            // bytes and file 250 has 9250 mod 9000 = 250.
            size_t size = i % 7 == 0 ? 0 : static_cast<size_t>(i * 37 % 9000);
            std::string bytes(size, '\0');
            for (size_t b = 0; b < size; ++b)
                bytes[b] = static_cast<char>((b * 131 + static_cast<size_t>(i)) & 0xff);
            ASSERT_TRUE(create_directories(dir / ("out/" + folder)).ok());
            touch(dir / ("out/" + relative), bytes);
            contents[relative] = bytes;
        }
        if (tree.large_file_size) {
            // A large file makes a single digest span many reads, which is where a thread reading
            // a partial block would show.
            std::string bytes(tree.large_file_size, '\0');
            for (size_t b = 0; b < bytes.size(); ++b)
                bytes[b] = static_cast<char>((b * 2654435761u) >> 24);
            ASSERT_TRUE(create_directories(dir / "out").ok());
            touch(dir / "out/large.bin", bytes);
            contents["large.bin"] = bytes;
        }

        auto members = artifact_members(dir / "out", dir / "out");
        ASSERT_TRUE(members.ok()) << members.error();
        std::vector<ArtifactMember> expected;
        for (const auto &[relative, bytes] : contents)  // the map orders paths by bytes
            expected.push_back({relative, sha256_hex(bytes), bytes.size()});
        ASSERT_EQ(members->size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ((*members)[i].relative_path, expected[i].relative_path);
            EXPECT_EQ((*members)[i].sha256, expected[i].sha256) << expected[i].relative_path;
            EXPECT_EQ((*members)[i].size_bytes, expected[i].size_bytes) << expected[i].relative_path;
        }
        // Matching digests over both lists shows the digest depends only on the listed paths,
        // sizes and hashes, not on how they were read.
        EXPECT_EQ(artifact_digest(*members), artifact_digest(expected));
    }
}

// Opening the service first sets up the store that the inspection handle then writes into
// directly.
TEST_F(ArtifactStore, RegistrationReplacesTheEarlierRunsRow) {
    auto service = open_service();
    auto db = inspect();
    put_job(db, "job-a", "ready", 1);
    std::string glb = m_dir / "artifact.glb";
    touch(glb, "glb-bytes");
    // A file beside the registered one must not become a member: registering a single file lists
    // only that file, under its own name.
    touch(m_dir / "artifact.bin", "not a member");
    auto id = register_artifact(db, "job-a", "GLB", glb, 9, true);
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(id.value(), "artifact-job-a");
    EXPECT_EQ(query_text(db, "SELECT kind FROM artifacts"), "GLB");
    EXPECT_EQ(query_text(db, "SELECT group_concat(relative_path) FROM artifact_members"), "artifact.glb");

    // Raising the job's attempt count stands for a second run; the next registration takes its
    // attempt number from this row and replaces the first run's row and members instead of adding
    // to them.
    ASSERT_TRUE(db.exec("UPDATE jobs SET attempts=2").ok());
    ASSERT_TRUE(create_directories(m_dir / "dir2").ok());
    touch(m_dir / "dir2/one.glb");
    touch(m_dir / "dir2/two.glb");
    ASSERT_TRUE(register_artifact(db, "job-a", "3dtiles", m_dir / "dir2", 2, true).ok());
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM artifacts"), "1");
    EXPECT_EQ(query_text(db, "SELECT attempt_id||kind FROM artifacts"), "2directory");
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM artifact_members"), "2");
    // Retention runs 604800 seconds, seven days, from the registration.
    int64_t retention = std::stoll(query_text(db, "SELECT retention_until-created_at FROM artifacts"));
    EXPECT_EQ(retention, 604800);

    // A folder holding only an empty subfolder has no files, so registration refuses it.
    ASSERT_TRUE(create_directories(m_dir / "nothing/inside").ok());
    auto empty = register_artifact(db, "job-a", "3dtiles", m_dir / "nothing", 0, true);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "artifact contains no files");
    auto no_job = register_artifact(db, "job-none", "glb", glb, 9, true);
    ASSERT_FALSE(no_job.ok());
    EXPECT_EQ(no_job.error().rfind("read job attempt: ", 0), 0u);
}

// Rows are set up with one service open; once it closes, the next opening is what removes expired
// artifacts and fails their jobs.
TEST_F(ArtifactStore, ExpiryRemovesFilesUnderTheWorkspaceAndFailsReadyJobs) {
    std::string inside, outside = m_dir / "outside.glb";
    {
        auto service = open_service();
        auto db = inspect();
        put_job(db, "job-in", "ready");
        put_job(db, "job-out", "ready");
        put_job(db, "job-running", "running");
        put_job(db, "job-fresh", "ready");
        // Only this artifact lies under the service's jobs folder, so only its files are deleted;
        // the file registered from outside that folder stays on disk.
        inside = service->jobs_dir() + "/job-in/attempt-1/artifact";
        ASSERT_TRUE(create_directories(inside).ok());
        touch(inside + "/0.glb");
        touch(outside);
        ASSERT_TRUE(register_artifact(db, "job-in", "3dtiles", inside, 1, true).ok());
        ASSERT_TRUE(register_artifact(db, "job-out", "glb", outside, 1, true).ok());
        ASSERT_TRUE(register_artifact(db, "job-running", "glb", outside, 1, true).ok());
        ASSERT_TRUE(register_artifact(db, "job-fresh", "glb", outside, 1, true).ok());
        // Every artifact but job-fresh's ends one second in the past; job-fresh's ends five
        // seconds ahead and so survives the reopening.
        ASSERT_TRUE(db.exec("UPDATE artifacts SET retention_until=strftime('%s','now')-1 WHERE job_id!='job-fresh';"
                            "UPDATE artifacts SET retention_until=strftime('%s','now')+5 WHERE job_id='job-fresh';")
                        .ok());
    }
    auto service = open_service();
    auto db = inspect();
    EXPECT_FALSE(is_directory(inside));
    EXPECT_TRUE(is_regular_file(outside));
    EXPECT_EQ(query_text(db, "SELECT group_concat(job_id) FROM artifacts"), "job-fresh");
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM artifact_members"), "1");
    for (const char *id : {"job-in", "job-out"}) {
        auto job = service->get(id).value();
        EXPECT_EQ(job->status, "failed");
        EXPECT_EQ(job->message, "私有产物已过期（保留期结束），请重新转换");
    }
    // The restart itself turned the running job interrupted (its event), expiry leaves that state
    // alone (and records the job's event as well).
    EXPECT_EQ(service->get("job-running").value()->status, "interrupted");
    EXPECT_EQ(query_text(db, "SELECT group_concat(json_extract(payload_json,'$.status')) FROM job_events "
                             "WHERE job_id='job-running'"),
              "interrupted,interrupted");
}

// Each attempt folder gets one file and then an age set through its modification time, and
// reopening the service decides which ones go.
TEST_F(ArtifactStore, AbandonedAttemptsGoAfterSevenDaysUnlessReferenced) {
    std::string jobs_dir;
    {
        auto service = open_service();
        jobs_dir = service->jobs_dir();
    }
    // Attempt folders are made after the service has closed, so nothing removes them before their
    // times are set.
    auto attempt = [&](const std::string &job, const std::string &name) {
        std::string path = jobs_dir + "/" + job + "/" + name;
        EXPECT_TRUE(create_directories(path).ok());
        touch(path + "/f");
        return path;
    };
    std::string exact = attempt("job-a", "attempt-1");
    std::string older = attempt("job-a", "attempt-2");
    std::string future = attempt("job-a", "attempt-3");
    std::string referenced = attempt("job-b", "attempt-1");
    std::string linked_target = m_dir / "precious";
    ASSERT_TRUE(create_directories(linked_target).ok());
    touch(linked_target + "/keep");
    ASSERT_EQ(symlink(linked_target.c_str(), (jobs_dir + "/job-a/attempt-link").c_str()), 0);
    {
        auto db = inspect();
        put_job(db, "job-b", "ready");
        ASSERT_TRUE(register_artifact(db, "job-b", "glb", referenced + "/f", 1, true).ok());
    }
    set_mtime(exact, 604800);
    // Just past seven days by the store's clock, which counts in whole seconds and stops at the
    // newest second the store has seen (the registration above), so up to a second behind.
    set_mtime(older, 604802);
    // An attempt dated an hour in the future is not old, so it stays.
    set_mtime(future, -3600);
    // About eight days old, but an artifact registered under it keeps it.
    set_mtime(referenced, 700000);
    auto service = open_service();
    EXPECT_FALSE(is_directory(older));
    EXPECT_TRUE(is_directory(future));
    EXPECT_TRUE(is_directory(referenced));
    EXPECT_TRUE(is_regular_file(linked_target + "/keep"));  // a link is never followed
}

// The sweep asks the job store whether a job may still run: such a job may be reusing an old
// attempt of its own, whatever its age; an ended job's old attempts go.
TEST_F(ArtifactStore, TheSweepKeepsOldAttemptsOfJobsThatMayStillRun) {
    // Opening and closing a service once only provides the jobs folder path; the rows and folders
    // below are made with no service running.
    std::string jobs_dir;
    { jobs_dir = open_service()->jobs_dir(); }
    auto db = inspect();
    // Jobs that are queued, running or cancelling may still use their first attempt; failed and
    // interrupted ones cannot, so their attempt goes despite the same age.
    const std::pair<const char *, bool> cases[] = {
        {"queued", true}, {"running", true}, {"cancelling", true}, {"failed", false}, {"interrupted", false}};
    for (const auto &[status, kept] : cases) {
        put_job(db, std::string("job-") + status, status);
        std::string attempt = jobs_dir + "/job-" + status + "/attempt-1";
        ASSERT_TRUE(create_directories(attempt).ok());
        touch(attempt + "/f");
        // 700000 seconds is past the seven-day limit, so age alone would remove every one of these
        // attempts.
        set_mtime(attempt, 700000);
    }
    // The sweep on a writer of its own: no service recovers these jobs meanwhile.
    auto access = StoreAccess::open(inspect(), "store poisoned");
    ASSERT_TRUE(access.ok()) << access.error();
    StoreAccess &store = **access;
    ASSERT_TRUE(store.open_readers().ok());
    // Removal runs through a deferred remover, so the checks below wait for its queue to empty, up
    // to 30 seconds, before looking at the folders.
    DeferredRemoval removal(removal_folder(data_dir()));
    removal.start();
    RetentionSweep sweep(jobs_dir, immediate_retention());
    ASSERT_TRUE(sweep.step(store, removal));
    ASSERT_TRUE(removal.wait_until_empty(std::chrono::seconds(30)));
    for (const auto &[status, kept] : cases)
        EXPECT_EQ(is_directory(jobs_dir + "/job-" + status + "/attempt-1"), kept) << status;
}

// Attempts are made under a separate folder, outside the service's own jobs folder, so only the
// direct call below acts on them.
TEST_F(ArtifactStore, AnAttemptReferencedByItsCanonicalPathStays) {
    auto service = open_service();
    auto db = inspect();
    std::string real_jobs = m_dir / "real/jobs";
    std::string kept = real_jobs + "/job-c/attempt-1", dropped = real_jobs + "/job-c/attempt-2";
    for (const auto &dir : {kept, dropped}) {
        ASSERT_TRUE(create_directories(dir).ok());
        touch(dir + "/f.glb");
    }
    // The second name reaches the same folders through a link, so the listing sees paths that
    // differ as text from the canonical one stored in the artifact.
    ASSERT_EQ(symlink((m_dir / "real").c_str(), (m_dir / "spelled").c_str()), 0);
    put_job(db, "job-c", "ready");
    ASSERT_TRUE(register_artifact(db, "job-c", "glb", canonical_path(kept).value() + "/f.glb", 1, true).ok());
    set_mtime(kept, 700000);
    set_mtime(dropped, 700000);
    // listed through the link, stored canonical
    for (const auto &abandoned : abandoned_attempts(db, m_dir / "spelled/jobs", now(), [&](const std::string &job_id) {
             return job_may_still_run(db, job_id);
         }))
        ASSERT_TRUE(remove_tree(abandoned).ok());
    EXPECT_TRUE(is_directory(kept));
    EXPECT_FALSE(is_directory(dropped));
}

// The artifact row is written directly with a retention end of 1, long past, and its path is a
// link pointing outside the workspace.
TEST_F(ArtifactStore, CleanUpsRemoveLinksAsLinksAndNeverWhatTheyPointAt) {
    std::string outside = m_dir / "outside";
    ASSERT_TRUE(create_directories(outside).ok());
    touch(outside + "/keep");
    std::string jobs_dir;
    {
        auto service = open_service();
        jobs_dir = service->jobs_dir();
        auto db = inspect();
        put_job(db, "job-l", "ready");
        ASSERT_TRUE(create_directories(jobs_dir + "/job-l/attempt-1").ok());
        ASSERT_EQ(symlink(outside.c_str(), (jobs_dir + "/job-l/attempt-1/artifact").c_str()), 0);
        ASSERT_TRUE(db.exec("INSERT INTO artifacts(artifact_id,job_id,attempt_id,kind,private_uri,size_bytes,sha256,"
                            "retention_until,state,created_at) VALUES ('artifact-job-l','job-l',1,'directory','" +
                            jobs_dir + "/job-l/attempt-1/artifact',1,'',1,'ready',1)")
                        .ok());
        // Retention is judged by the store's clock: the store has seen today.
        ASSERT_TRUE(db.exec("INSERT INTO job_events(topic,job_id,payload_json,created_at) VALUES "
                            "('converter.job.event','job-l','{}',strftime('%s','now'))")
                        .ok());
    }
    // Expiry on opening removes the link itself; the folder it pointed at and the file inside
    // stay.
    auto service = open_service();  // the artifact expired long ago
    EXPECT_EQ(file_kind_no_follow(jobs_dir + "/job-l/attempt-1/artifact"), FileKind::Missing);
    EXPECT_TRUE(is_regular_file(outside + "/keep"));

    // The attempt clean-up of a new run leaves a linked directory's content alone.
    auto db = inspect();
    // attempt-2 is the current attempt and must stay, while the other entries in the job folder
    // are handed to the callback for removal.
    ASSERT_TRUE(create_directories(jobs_dir + "/job-l/attempt-2").ok());
    ASSERT_TRUE(create_directories(jobs_dir + "/job-l/old").ok());
    ASSERT_EQ(symlink(outside.c_str(), (jobs_dir + "/job-l/linked").c_str()), 0);
    clean_job_directory(db, jobs_dir + "/job-l", jobs_dir + "/job-l/attempt-2",
                        [](const std::string &older) { ASSERT_TRUE(remove_tree(older).ok()); });
    EXPECT_FALSE(is_directory(jobs_dir + "/job-l/old"));
    EXPECT_TRUE(is_directory(jobs_dir + "/job-l/attempt-2"));
    EXPECT_TRUE(is_regular_file(outside + "/keep"));
}

// For each case the workspace path ends in attempt number attempts + 1, and new_job_dir is true
// only when the job's folder did not yet exist.
TEST_F(ArtifactStore, AnAttemptSaysWhetherItsJobFolderIsNewSoOnlyAnOldOneIsCleaned) {
    auto service = open_service();
    auto db = inspect();
    const std::string jobs_dir = service->jobs_dir();
    struct Case {
        const char *name;
        std::string jobs_dir;
        std::string job_id;
        int attempts;
        std::vector<std::string> present;  // folders under the jobs folder before the attempt
        std::string attempt;               // expected, under the job's folder
        bool new_job_dir;
    };
    const Case cases[] = {
        {"a first run", jobs_dir, "job-first", 0, {}, "attempt-1", true},
        {"a retry beside the earlier attempt", jobs_dir, "job-again", 1, {"job-again/attempt-1"}, "attempt-2", false},
        {"a job folder left empty", jobs_dir, "job-empty", 0, {"job-empty"}, "attempt-1", false},
        {"no jobs folder yet", jobs_dir + "/elsewhere/jobs", "job-far", 0, {}, "attempt-1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put_job(db, c.job_id, "queued", c.attempts);
        for (const auto &folder : c.present)
            ASSERT_TRUE(create_directories(c.jobs_dir + "/" + folder).ok());
        auto workspace = attempt_workspace(db, c.jobs_dir, c.job_id);
        ASSERT_TRUE(workspace.ok()) << workspace.error();
        EXPECT_EQ(workspace->dir, c.jobs_dir + "/" + c.job_id + "/" + c.attempt);
        EXPECT_EQ(workspace->new_job_dir, c.new_job_dir);
        struct stat made {};
        ASSERT_EQ(::stat(workspace->dir.c_str(), &made), 0);
        // The attempt folder is created readable and writable by its owner only.
        EXPECT_EQ(made.st_mode & 0777, 0700u);
        for (const auto &folder : c.present)
            EXPECT_TRUE(is_directory(c.jobs_dir + "/" + folder));  // cleaning is the worker's, after this
    }
}
