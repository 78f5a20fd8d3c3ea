/*
 * Tests the job worker end to end: each test opens a JobService whose fake engine is steered by
 * environment variables (output shape, exit code, signal, progress lines, stderr, a wait file). It
 * inserts or retries a conversion request, waits for the job to end, then checks the snapshot, the
 * files under the job's attempt directory and the rows of the store's database. The variables are
 * set before the insert or retry that runs the engine they are meant for. Fixture helpers start an
 * engine that keeps running and probe its pid, so cancel, child termination and exit-time stops
 * can be checked. Free-standing tests cover the worker's helpers: cancel-flag removal, staged
 * output naming and progress-file reading.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "core/files.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "jobs/attempt_workspace.h"
#include "jobs/job_worker.h"
#include "test_support/job_fixture.h"

using namespace vaxo;

namespace {

// Each test opens m_service itself, because some tests need a different engine path or must set
// variables before the service starts.
class Worker : public JobFixture {
protected:
    // Every job reads this input file, so it exists before any service is opened.
    void SetUp() override { ASSERT_TRUE(write_file(input_file(), "o 1\n").ok()); }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions
    // returning void; a failed insert then fails the test when job is dereferenced.
    JobSnapshot run_to_end(const ConversionRequest &r) {
        auto job = m_service->insert(r);
        EXPECT_TRUE(job.ok());
        return wait_until_ended(*m_service, job->job_id);
    }

    // A job whose engine is running (and stays so for a minute), its pid written to pid_file.
    JobSnapshot start_engine_that_keeps_running(const std::string &pid_file) {
        // Replaces any service already open, so the new one starts with the variables set here.
        m_service = open_service();
        m_env.set("FAKE_ENGINE_PID_FILE", pid_file);
        // A minute is far longer than any test waits, so the engine is still alive until the test
        // stops it.
        m_env.set("FAKE_ENGINE_SLEEP_MS", "60000");
        auto job = m_service->insert(request()).value();
        return wait_for(*m_service, job.job_id,
                        // The file exists a moment before the engine has written its pid into it.
                        [&](const JobSnapshot &j) { return j.status == "running" && !read_file(pid_file).value_or("").empty(); });
    }

    // Signal 0 checks that the process exists without sending it anything; an unreadable pid file
    // counts as not alive.
    bool process_alive(const std::string &pid_file) {
        auto text = read_file(pid_file);
        if (text.is_error())
            return false;
        return kill(std::stoi(text.value()), 0) == 0;
    }

    // Variables set here last for the whole test, unlike the per-case ScopedEnv objects inside
    // single tests.
    ScopedEnv m_env;
    std::shared_ptr<JobService> m_service = nullptr;
};

}  // namespace

TEST_F(Worker, ReadyJobHasReportAndRegisteredArtifact) {
    m_service = open_service();
    m_env.set("FAKE_ENGINE_OUTPUT", "tiles");
    m_env.set("FAKE_ENGINE_RESULT", R"({"engine":"fake","success":true,"tile_count":99,"warnings":[]})");
    m_env.set("FAKE_ENGINE_STDERR", "engine said hello\n");
    // "city" is not used as the name: a 3dtiles output is always staged as the directory
    // "artifact", as the StagedOutputPath cases show.
    auto job = run_to_end(request("3dtiles", "city"));
    ASSERT_EQ(job.status, "ready") << job.message << job.stderr_text;
    EXPECT_EQ(job.progress, 100);
    EXPECT_EQ(job.message, "conversion complete; artifact ready for preview or export");
    EXPECT_EQ(job.attempts, 1);
    EXPECT_EQ(job.stderr_text, "engine said hello\n");
    auto report = Json::parse(job.stdout_text);
    EXPECT_EQ(report["success"], true);
    // The engine claimed 99 tiles, but the report says 1, the one tile file actually written, so
    // the counts come from the output rather than from the engine's claim.
    EXPECT_EQ(report["tile_count"], 1);
    EXPECT_EQ(report["layer_count"], 1);
    // The 100-byte tile plus the 37-byte tileset.json gives 137 bytes.
    EXPECT_EQ(report["size_bytes"], 100 + std::string(R"({"asset":{"version":"1.0"},"root":{}})").size());
    EXPECT_EQ(report["engine"], "fake");
    EXPECT_TRUE(path_equals(job.output, m_service->jobs_dir() + "/" + job.job_id + "/attempt-1/artifact"));

    // inspect opens the store's database directly, so the rows are read as stored rather than
    // through the service.
    auto db = inspect();
    EXPECT_EQ(query_text(db, "SELECT kind||'|'||attempt_id||'|'||previewable||'|'||state FROM artifacts"),
              "directory|1|1|ready");
    EXPECT_EQ(query_text(db, "SELECT group_concat(relative_path, ',') FROM (SELECT relative_path FROM "
                             "artifact_members ORDER BY relative_path)"),
              "tiles/0.b3dm,tileset.json");
    EXPECT_EQ(query_text(db, "SELECT sha256 FROM artifact_members WHERE relative_path='tiles/0.b3dm'"),
              sha256_hex(std::string(100, 'b')));
    // Events: queued, running, ready (the running mark and the end each record one).
    EXPECT_EQ(query_text(db, "SELECT group_concat(json_extract(payload_json,'$.status'), ',') FROM (SELECT "
                             "payload_json FROM job_events ORDER BY event_sequence)"),
              "queued,running,ready");
}

// Each case runs a new job on the same service, so every case must end before the next one starts.
TEST_F(Worker, EachFailureEndsWithItsOwnMessage) {
    m_service = open_service();
    struct Case {
        const char *name;
        std::map<std::string, std::string> env;
        std::string to;
        std::string message;
        std::string stderr_suffix;
    };
    // An empty stderr_suffix always passes the find check below, because find("") returns 0; only
    // cases with text really check stderr.
    const Case cases[] = {
        {"non-zero exit", {{"FAKE_ENGINE_EXIT", "3"}}, "glb", "conversion failed", ""},
        {"killed by a signal", {{"FAKE_ENGINE_SIGNAL", "9"}}, "glb", "conversion failed", ""},
        {"no valid output", {{"FAKE_ENGINE_OUTPUT", "none"}}, "glb", "engine reported success without a valid output", ""},
        {"empty tile directory", {{"FAKE_ENGINE_OUTPUT", "empty-tiles"}}, "3dtiles", "output validation failed",
         "\n3D Tiles output contains no tile content"},
        {"empty file", {{"FAKE_ENGINE_OUTPUT", "empty-file"}}, "glb", "output validation failed", "artifact is empty: "},
        {"link in output", {{"FAKE_ENGINE_OUTPUT", "symlink"}}, "3dtiles", "output validation failed",
         "artifact must not contain symbolic links: "},
    };
    for (const auto &c : cases) {
        // A ScopedEnv declared inside the loop, so one case's variables are not meant for the next
        // case.
        ScopedEnv env;
        for (auto &[k, v] : c.env)
            env.set(k.c_str(), v);
        auto job = run_to_end(request(c.to));
        EXPECT_EQ(job.status, "failed") << c.name;
        EXPECT_EQ(job.message, c.message) << c.name;
        EXPECT_EQ(job.progress, 0) << c.name;
        EXPECT_NE(job.stderr_text.find(c.stderr_suffix), std::string::npos) << c.name << ": " << job.stderr_text;
        // Every failure keeps the engine's own minimal report as stdout, not the worker's fuller
        // report built in the ready case.
        EXPECT_EQ(job.stdout_text, R"({"engine":"fake","success":true})") << c.name;
    }
}

TEST_F(Worker, MissingEngineFailsWithTheSystemMessage) {
    // The engine path does not exist, so starting the process itself fails.
    m_service = open_service(m_dir.path() + "/no-engine-here");
    auto job = run_to_end(request());
    EXPECT_EQ(job.status, "failed");
    EXPECT_EQ(job.message, "cannot start C++ engine");
    EXPECT_NE(job.stderr_text.find("No such file"), std::string::npos) << job.stderr_text;
    // Zero attempts: no engine ever started, so no attempt number was used.
    EXPECT_EQ(job.attempts, 0);
}

TEST_F(Worker, ARunThatNeverStartedTheEngineLeavesTheAttemptNumberForTheRetry) {
    std::string engine = m_dir.path() + "/engine";  // missing for the first run
    m_service = open_service(engine);
    auto failed = run_to_end(request());
    ASSERT_EQ(failed.message, "cannot start C++ engine");
    // Links the fake engine to the path that was missing, so the retry can start it.
    ASSERT_EQ(symlink(FAKE_ENGINE_PATH, engine.c_str()), 0);

    std::string release = m_dir.path() + "/release";
    // The engine waits for this file, so the snapshot that retry returns is taken before the job
    // can end.
    m_env.set("FAKE_ENGINE_WAIT_FILE", release);
    auto retried = m_service->retry(failed.job_id).value();
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->message, "queued for retry");  // queued, or running already: same texts
    EXPECT_EQ(retried->stdout_text, "");
    EXPECT_EQ(retried->stderr_text, "");
    EXPECT_FALSE(retried->finished_at);
    ASSERT_TRUE(write_file(release, "").ok());
    auto ended = wait_until_ended(*m_service, failed.job_id);
    EXPECT_EQ(ended.status, "ready");
    // Still 1: the first run never started the engine, so the retry takes the same number and
    // directory.
    EXPECT_EQ(ended.attempts, 1);
    EXPECT_TRUE(path_equals(ended.output, m_service->jobs_dir() + "/" + failed.job_id + "/attempt-1/artifact.glb"));
}

TEST_F(Worker, CancelKillsTheEngine) {
    std::string pid_file = m_dir.path() + "/engine.pid";
    auto job = start_engine_that_keeps_running(pid_file);
    ASSERT_TRUE(process_alive(pid_file));
    EXPECT_TRUE(m_service->cancel(job.job_id).value());
    EXPECT_EQ(m_service->get(job.job_id).value()->status, "cancelling");
    // A job already cancelling gives false, not a second request.
    EXPECT_FALSE(m_service->cancel(job.job_id).value());  // already cancelling
    auto ended = wait_until_ended(*m_service, job.job_id);
    EXPECT_EQ(ended.status, "cancelled");
    EXPECT_EQ(ended.message, "cancelled");
    EXPECT_FALSE(process_alive(pid_file));
    EXPECT_FALSE(m_service->cancel(job.job_id).value());  // the worker has withdrawn its flag
}

TEST_F(Worker, TerminateChildrenStopsRunningEngines) {
    std::string pid_file = m_dir.path() + "/engine.pid";
    auto job = start_engine_that_keeps_running(pid_file);
    // Kills the engine without a cancel request, so the job reads as failed with the generic
    // message rather than as cancelled.
    m_service->terminate_children();
    EXPECT_FALSE(process_alive(pid_file));
    auto ended = wait_until_ended(*m_service, job.job_id);
    EXPECT_EQ(ended.status, "failed");
    EXPECT_EQ(ended.message, "conversion failed");
}

// Closing the application stops the engine: the job was not at fault and reads interrupted, with
// its progress kept and a reason, and runs again once retried after the next start.
TEST_F(Worker, AJobWhoseEngineTheExitStoppedEndsInterruptedAndCanBeRetried) {
    std::string pid_file = m_dir.path() + "/engine.pid";
    // A progress line at 30 % lets the test check that an interrupted job keeps its progress.
    m_env.set("FAKE_ENGINE_PROGRESS", R"({"percent":30,"message":"reading"})");
    auto job = start_engine_that_keeps_running(pid_file);
    wait_for(*m_service, job.job_id, [](const JobSnapshot &j) { return j.progress == 30; });
    m_service->stop_engines_for_exit();
    EXPECT_FALSE(process_alive(pid_file));
    auto ended = wait_until_ended(*m_service, job.job_id);
    EXPECT_EQ(ended.status, "interrupted");
    EXPECT_EQ(ended.message, "interrupted because the application was closed");
    EXPECT_EQ(ended.progress, 30);
    // Nothing starts an engine while the application closes.
    EXPECT_EQ(m_service->retry(job.job_id).value()->status == "running", false);
    EXPECT_EQ(wait_until_ended(*m_service, job.job_id).status, "interrupted");
    {
        auto db = inspect();
        EXPECT_EQ(query_text(db, "SELECT json_extract(payload_json,'$.status') FROM job_events WHERE job_id='" +
                                     job.job_id + "' ORDER BY event_sequence DESC LIMIT 1"),
                  "interrupted");
    }

    // Closing and dropping the service stands for the application's exit; the next open_service is
    // the next start.
    m_service->close_at_exit(std::chrono::seconds(10));
    m_service.reset();
    // The retried engine ends at once, so the job can reach ready.
    m_env.set("FAKE_ENGINE_SLEEP_MS", "0");
    m_service = open_service();
    EXPECT_EQ(m_service->retry(job.job_id).value()->message, "queued for retry");
    EXPECT_EQ(wait_until_ended(*m_service, job.job_id).status, "ready");
}

// The store (with the input paths of every job), the engine's logs and the results are their
// user's alone, whatever the umask.
TEST_F(Worker, TheDataKeptIsItsUsersAlone) {
    struct UmaskScope {
        // With umask 022, files would default to 0644 and directories to 0755, so seeing 0600 and
        // 0700 shows the service sets the modes itself; the destructor restores the old mask.
        mode_t saved = umask(022);
        ~UmaskScope() { umask(saved); }
    } open_umask;
    m_service = open_service();
    auto job = run_to_end(request());
    ASSERT_EQ(job.status, "ready");
    auto mode_of = [](const std::string &path) {
        struct stat st {};
        // lstat reports a link's own mode rather than its target's.
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 0777;
    };
    std::string attempt = m_service->jobs_dir() + "/" + job.job_id + "/attempt-1";
    for (const std::string &dir : {data_dir(), data_dir() + "/instances", m_service->jobs_dir(),
                                   m_service->jobs_dir() + "/" + job.job_id, attempt})
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    // The -wal and -shm files beside the database hold its content too, so they get the same mode.
    for (const std::string &file : {database_path(), database_path() + "-wal", database_path() + "-shm",
                                    attempt + "/request.json", attempt + "/stderr.log"})
        EXPECT_EQ(mode_of(file), 0600u) << file;
}

TEST_F(Worker, ProgressReachesTheRowAndTheEvents) {
    m_service = open_service();
    std::string release = m_dir.path() + "/release";
    // Lines are split at '|'; "<partial>" stands for a last line the engine has not finished
    // writing.
    m_env.set("FAKE_ENGINE_PROGRESS", R"({"percent": 10, "message": "reading"}|{"percent":40.5,"message":"tiling"}|<partial>)");
    m_env.set("FAKE_ENGINE_WAIT_FILE", release);
    auto job = m_service->insert(request()).value();
    // 40.5 shows that progress is kept as a fraction, not rounded to a whole number.
    auto mid = wait_for(*m_service, job.job_id, [](const JobSnapshot &j) { return j.progress == 40.5; });
    EXPECT_EQ(mid.message, "tiling");  // the half-written last line was passed over
    ASSERT_TRUE(write_file(release, "").ok());
    EXPECT_EQ(wait_until_ended(*m_service, job.job_id).status, "ready");
    auto db = inspect();
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM job_events WHERE json_extract(payload_json,'$.progress')=40.5 "
                             "AND json_extract(payload_json,'$.status')='running'"),
              "1");  // written once although it was read in many cycles
}

TEST_F(Worker, RetryReusesTheStoredRequestAndNumbersTheNextAttempt) {
    m_service = open_service();
    std::string first_attempt;
    JobSnapshot failed;
    {
        // The exit code 1 applies only to the first run; the retry runs without it and succeeds.
        ScopedEnv env{{"FAKE_ENGINE_EXIT", "1"}};
        auto r = request("glb", "model.glb");
        // These params exist only in the stored request, so finding them in attempt-2 proves the
        // retry reused it.
        r.params = Json{{"quality", 3}};
        failed = run_to_end(r);
        ASSERT_EQ(failed.status, "failed");
        first_attempt = m_service->jobs_dir() + "/" + failed.job_id + "/attempt-1";
        ASSERT_TRUE(is_directory(first_attempt));
    }
    auto retried = m_service->retry(failed.job_id).value();
    ASSERT_TRUE(retried);
    auto ended = wait_until_ended(*m_service, failed.job_id);
    EXPECT_EQ(ended.status, "ready");
    EXPECT_EQ(ended.attempts, 2);
    // A retry keeps the job's creation time.
    EXPECT_EQ(ended.created_at, failed.created_at);
    EXPECT_FALSE(is_directory(first_attempt));  // no artifact referred to it
    auto request_json = Json::parse(read_file(m_service->jobs_dir() + "/" + failed.job_id + "/attempt-2/request.json").value());
    EXPECT_EQ(request_json["params"], Json({{"quality", 3}}));
    EXPECT_TRUE(path_equals(request_json["output"]["path"].get<std::string>(),
                            m_service->jobs_dir() + "/" + failed.job_id + "/attempt-2/artifact.glb"));
}

TEST_F(Worker, EngineRequestFile) {
    m_service = open_service();
    auto job = run_to_end(request("glb"));
    ASSERT_EQ(job.status, "ready");
    std::string text = read_file(m_service->jobs_dir() + "/" + job.job_id + "/attempt-1/request.json").value();
    // rfind with position 0 is a prefix test: dst_format comes first and the file is indented with
    // two spaces, so its exact text layout is fixed.
    EXPECT_EQ(text.rfind("{\n  \"dst_format\": \"glb\",\n  \"input\": {\n    \"path\": ", 0), 0u) << text;
    auto body = Json::parse(text);
    EXPECT_TRUE(body["src_format"].is_null());
    EXPECT_EQ(body["schema_version"], 1);
    EXPECT_EQ(body["job_id"], job.job_id);
    EXPECT_EQ(body["params"], Json::object());
    EXPECT_EQ(text.back(), '}');
}

TEST_F(Worker, StoresOnlyTheLastMebibyteOfEngineStderr) {
    m_service = open_service();
    // 3 << 20 is 3 MiB of stderr, three times the amount kept.
    m_env.set("FAKE_ENGINE_STDERR_BYTES", std::to_string(3 << 20));
    m_env.set("FAKE_ENGINE_EXIT", "1");
    auto job = run_to_end(request());
    ASSERT_EQ(job.status, "failed");
    // 1 MiB of kept text plus up to 200 bytes for the leading note that it was cut.
    EXPECT_LE(job.stderr_text.size(), (1u << 20) + 200);
    EXPECT_EQ(job.stderr_text.rfind("[engine standard error cut", 0), 0u);
    EXPECT_NE(job.stderr_text.find("\nstderr line "), std::string::npos);
}

TEST_F(Worker, EngineStderrThatIsNotUtf8IsKeptWithReplacements) {
    m_service = open_service();
    m_env.set("FAKE_ENGINE_STDERR", "reading \xff\xfe input\nfailed: no such layer\n");
    m_env.set("FAKE_ENGINE_EXIT", "1");
    auto job = run_to_end(request());
    ASSERT_EQ(job.status, "failed");
    // Each of the two invalid bytes becomes its own U+FFFD; the readable text around them is kept
    // as written.
    EXPECT_EQ(job.stderr_text, "reading \uFFFD\uFFFD input\nfailed: no such layer\n");
}

TEST(CancelFlags, AnOlderWorkerNeverWithdrawsANewerWorkersFlag) {
    CancelFlagRegistry registry("cancel lock poisoned");
    auto older = std::make_shared<std::atomic<bool>>(false);
    auto newer = std::make_shared<std::atomic<bool>>(false);
    (void)registry.with_locked([&](auto &flags) { flags["job-1"] = newer; });
    // The stored flag is `newer`, so a removal naming `older` leaves the entry in place.
    remove_cancel_flag(registry, "job-1", older);
    EXPECT_EQ(registry.with_locked([](auto &flags) { return flags.at("job-1"); }).value(), newer);
    // Only the pointer that matches the stored one removes the entry.
    remove_cancel_flag(registry, "job-1", newer);
    EXPECT_EQ(registry.with_locked([](auto &flags) { return flags.count("job-1"); }).value(), 0u);
}

TEST(StagedOutputPath, FollowsTheDestinationFormat) {
    struct Case {
        const char *to, *output, *expected;
    };
    const Case cases[] = {
        {"glb", "  ", "/a/artifact.glb"},
        {"gltf", "", "/a/artifact"},
        {"gltf", "\xE3\x80\x80", "/a/artifact"},        // ideographic space: blank like an ASCII one
        {"gltf", "\xC2\xA0 \xE2\x80\xA8", "/a/artifact"}, // no-break space, line separator
        {"gltf", "\xE2\x80\x8B", "/a/\xE2\x80\x8B"},     // zero-width space is no white space
        {"glb", "\xE3\x80\x80", "/a/artifact.glb"},
        {"gltf", "/x/y/model.gltf", "/a/model.gltf"},
        {"gltf", "..", "/a/artifact.gltf"},
        {"gltf", "request.json", "/a/artifact.gltf"},     // would overwrite the engine request
        {"gltf", "stderr.log", "/a/artifact.gltf"},
        {"gltf", "model.bin", "/a/artifact.gltf"},        // glTF and buffer would be one file
        {"gltf", "/x/.held-input", "/a/artifact.gltf"},   // where an agent's input gets its name
        {"3dtiles", "city", "/a/artifact"},
        {"KMZ", "", "/a/artifact.KMZ"},
        {"kmz", "/data/out/site.kml", "/a/artifact.kml"},
        {"shp", "Roads.SHP", "/a/artifact.shp"},          // always lower case: validation looks for .shp
        {"SHP", "", "/a/artifact.shp"},
    };
    for (const auto &c : cases) {
        ConversionRequest r;
        r.to = c.to;
        r.output = c.output;
        EXPECT_EQ(staged_output_path("/a", r), c.expected) << c.to << " " << c.output;
    }
}

TEST(ProgressFile, ReadsTheNewestWholeLineOfTheTail) {
    TempDir dir;
    std::string path = dir.path() + "/progress.ndjson";
    // The last line is empty and is skipped. The CRLF line before it is not the newest whole line.
    // The chosen line has no message, so message is "".
    ASSERT_TRUE(write_file(path, "{\"percent\":10,\"message\":\"a\"}\r\n{\"percent\": 40}\n\n").ok());
    auto line = read_progress_file(path);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->percent, 40);
    EXPECT_EQ(line->message, "");

    // 100000 bytes: only the tail is read, its partial first line dropped.
    std::string big = "{\"percent\":1,\"message\":\"" + std::string(99000, 'x') + "\"}\n";
    std::string last = "{\"percent\":77,\"message\":\"end\"}\n";
    // Pads with 'y' to 100000 - 31 = 99969 bytes and ends on a newline, so the file is exactly
    // 100000 bytes with the 31-byte line last.
    big.resize(100000 - last.size(), 'y');
    big.back() = '\n';
    ASSERT_TRUE(write_file(path, big + last).ok());
    line = read_progress_file(path);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->percent, 77);

    // 70000 bytes with no newline contain no whole line, so nothing is read.
    ASSERT_TRUE(write_file(path, std::string(70000, 'z')).ok());
    EXPECT_FALSE(read_progress_file(path));
    // Valid JSON that is not an object still yields a line, with percent 0.
    ASSERT_TRUE(write_file(path, "[1,2]\n").ok());
    EXPECT_EQ(read_progress_file(path)->percent, 0);
}
