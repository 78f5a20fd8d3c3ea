#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "agent_api/methods/agent_runtime.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/time.h"
#include "jobs/job_service.h"
#include "shell/app_dirs.h"
#include "shell/background_setup.h"
#include "shell/web_renderer.h"
#include "shell_fixture.h"
#include "test_support/killed_export.h"

using namespace vaxo;

namespace {

class Startup : public ShellFixture {
protected:
    Result<AppState> setup_capturing_stderr() {
        testing::internal::CaptureStderr();
        auto state = setup(setup_inputs());
        m_stderr = testing::internal::GetCapturedStderr();
        return state;
    }
    std::string data_dir() { return m_dir / "data/com.vaxo.converter"; }
    std::string m_stderr;
};

// Restores the working directory when the test leaves.
class KeepCwd {
public:
    KeepCwd() : m_fd(open(".", O_RDONLY | O_DIRECTORY)) {}
    ~KeepCwd() {
        if (m_fd >= 0) {
            (void)!fchdir(m_fd);
            close(m_fd);
        }
    }

private:
    int m_fd;
};

}  // namespace

TEST_F(Startup, CompletesWithTheSharedServicesAndTheAgentSocket) {
    auto state = setup_capturing_stderr();
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(m_stderr, "");
    struct stat socket_info {}, directory_info {};
    ASSERT_EQ(lstat((m_dir / "redovovaziviz/agent-v1.sock").c_str(), &socket_info), 0);
    EXPECT_TRUE(S_ISSOCK(socket_info.st_mode));
    EXPECT_EQ(socket_info.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat((m_dir / "redovovaziviz").c_str(), &directory_info), 0);
    EXPECT_EQ(directory_info.st_mode & 0777, 0700u);
    EXPECT_TRUE(is_regular_file(data_dir() + "/jobs.sqlite3"));
    EXPECT_EQ(state->agent_runtime->context().root, *current_directory());
    EXPECT_EQ(state->agent_runtime->context().engine_path, FAKE_ENGINE_PATH);
    EXPECT_EQ(state->agent_runtime->context().manifest["engine"], "fake");
    ASSERT_NE(state->agent_runtime->export_backend(), nullptr);

    // A job queued through the agent's job backend is the job service's own job.
    ASSERT_TRUE(write_file(m_dir / "in.obj", "o\n").ok());
    auto submitted = state->agent_runtime->job_backend()->submit(Json{{"input", m_dir / "in.obj"}, {"to", "glb"}});
    ASSERT_TRUE(submitted.ok()) << submitted.error();
    auto seen = state->job_service->get((*submitted)["job_id"].get<std::string>());
    ASSERT_TRUE(seen.ok());
    EXPECT_TRUE(seen->has_value());
}

// The data directory holds the job store and the results: its user's alone, also when an older
// version made it with the umask's mode.
TEST_F(Startup, TheDataDirectoryIsMadePrivateAlsoWhenAnOlderVersionMadeIt) {
    ASSERT_TRUE(create_directories(data_dir()).ok());
    ASSERT_EQ(chmod(data_dir().c_str(), 0755), 0);
    auto state = setup_capturing_stderr();
    ASSERT_TRUE(state.ok()) << state.error();
    struct stat st {};
    ASSERT_EQ(stat(data_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((data_dir() + "/jobs.sqlite3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Startup, RemovesTheHiddenCopiesOfAnExportKilledBeforeIt) {
    const std::string hidden = m_dir / ".vaxo-export-00112233aabbccdd";
    ASSERT_TRUE(write_file(hidden, "249 MB of a partial copy").ok());
    killed_mid_export(data_dir() + "/exports-pending", hidden);
    auto state = setup_capturing_stderr();
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(file_kind_no_follow(hidden), FileKind::Missing);
    EXPECT_EQ(file_kind(data_dir() + "/exports-pending"), FileKind::Directory);
}

// An export killed right after it put its copy in place, and the user saved a file of their own
// over the copy before this start: their file stays, the file the export replaced is kept beside it
// under a visible name, and the window is told once, after the state is stored.
TEST_F(Startup, AnOriginalKeptBesideTheUsersFileIsToldOnce) {
    const std::string target = m_dir / "out/model.glb";
    ASSERT_TRUE(create_directories(m_dir / "out").ok());
    ASSERT_TRUE(write_file(target, "OLD").ok());
    killed_after_exchange(data_dir() + "/exports-pending", target, "NEW");
    ASSERT_TRUE(write_file(target + ".saving", "THE USER'S OWN").ok());
    ASSERT_EQ(rename((target + ".saving").c_str(), target.c_str()), 0);

    m_router = std::make_shared<CommandRouter>(m_app, std::make_shared<GrowingPool>(), m_ui);
    std::optional<std::string> failure;
    std::vector<StartupNotice> notices;  // UI thread only
    testing::internal::CaptureStderr();
    BackgroundSetup setup(
        setup_inputs(), m_app, m_router, m_ui, [&](const std::string &text) { failure = text; },
        [&](const StartupNotice &notice) { notices.push_back(notice); });
    setup.join();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(failure, std::nullopt);
    ASSERT_TRUE(m_app->state->get());
    m_started_auth.push_back(state().auth_service);
    m_ui->drain();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].headline, "上次未完成的导出已处理，您的原文件已保留");
    EXPECT_NE(notices[0].text.find(m_dir / "out/model (原文件).glb"), std::string::npos) << notices[0].text;
    m_ui->drain();
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(read_file(target).value_or(""), "THE USER'S OWN");
    EXPECT_EQ(read_file(m_dir / "out/model (原文件).glb").value_or(""), "OLD");
    std::set<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(m_dir / "out"))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"model.glb", "model (原文件).glb"}));
    m_router.reset();
}

TEST_F(Startup, FatalStepsAnswerTheirTexts) {
    SetupInputs no_home{make_error("no home directory is known"), std::nullopt};
    auto failed = setup(no_home);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "resolve app data directory: no home directory is known");

    // A database path that is a directory cannot be opened: the job store's own text, and the
    // agent runtime is never made (no agent line is written).
    ASSERT_TRUE(create_directories(data_dir() + "/jobs.sqlite3").ok());
    auto direct = JobService::open(data_dir() + "/jobs.sqlite3", FAKE_ENGINE_PATH);
    ASSERT_FALSE(direct.ok());
    auto state = setup_capturing_stderr();
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error(), direct.error());
    EXPECT_EQ(m_stderr.find("agent API"), std::string::npos);
}

TEST_F(Startup, MissingEngineLeavesAnUnavailableManifest) {
    m_env.set("VAXO_CLI_BIN", m_dir / "no-such-engine");
    auto state = setup_capturing_stderr();
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(state->agent_runtime->context().manifest, unavailable_engine_manifest());

    m_env.set("VAXO_CLI_BIN", FAKE_ENGINE_PATH);
    const std::shared_ptr<JobService> &jobs = state->job_service;
    for (auto [name, value] : {std::pair{"FAKE_ENGINE_MANIFEST_EXIT", "3"}, std::pair{"FAKE_ENGINE_MANIFEST", "not json"}}) {
        ScopedEnv env{{name, value}};
        auto again = make_agent_runtime(jobs, FAKE_ENGINE_PATH, ".");
        ASSERT_TRUE(again.ok());
        EXPECT_EQ((*again)->context().manifest, unavailable_engine_manifest()) << name;
    }
    ScopedEnv array{{"FAKE_ENGINE_MANIFEST", "[1, 2]"}};
    auto listed = make_agent_runtime(jobs, FAKE_ENGINE_PATH, ".");
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ((*listed)->context().manifest, Json::parse("[1,2]"));
}

TEST_F(Startup, WithoutResourcesTheEngineIsLookedUpByName) {
    unsetenv("VAXO_CLI_BIN");
    SetupInputs inputs = setup_inputs();
    inputs.resource_dir = std::nullopt;
    auto state = setup(inputs);
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(state->job_service->cli_path(), "vaxo-cli");
    EXPECT_EQ(state->agent_runtime->context().engine_path, "vaxo-cli");
}

TEST_F(Startup, UnreadableCurrentDirectoryGivesTheRootDot) {
    KeepCwd keep;
    std::string gone = m_dir / "gone";
    ASSERT_TRUE(create_directories(gone).ok());
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    auto state = setup(setup_inputs());
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(state->agent_runtime->context().root, ".");
}

// The agent's tables live in the job service's store, which the runtime is handed: the folder and
// the file are the job service's (their failures its texts, before any agent), and a store that
// does not take the agent's tables ends the start with the agent's text.
TEST_F(Startup, AgentDatabaseFailuresAreFatalTexts) {
    ASSERT_TRUE(write_file(m_dir / "file", "x").ok());
    auto no_dir = JobService::open(m_dir / "file/sub/jobs.sqlite3", FAKE_ENGINE_PATH);
    ASSERT_FALSE(no_dir.ok());
    EXPECT_EQ(no_dir.error().rfind("create job directory: ", 0), 0u) << no_dir.error();
    ASSERT_TRUE(create_directories(m_dir / "dir/jobs.sqlite3").ok());
    auto no_db = JobService::open(m_dir / "dir/jobs.sqlite3", FAKE_ENGINE_PATH);
    ASSERT_FALSE(no_db.ok());
    EXPECT_EQ(no_db.error().rfind("open jobs database: ", 0), 0u) << no_db.error();

    auto jobs = JobService::open(m_dir / "refusing/jobs.sqlite3", FAKE_ENGINE_PATH);
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    (*jobs)->store()->poison();
    auto refused = make_agent_runtime(*jobs, FAKE_ENGINE_PATH, ".");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "initialize agent database: jobs database lock poisoned");
}

TEST_F(Startup, AgentTablesAreMadeAndTheAuditTrailTrimmed) {
    std::string path = m_dir / "agent.sqlite3";
    auto jobs = JobService::open(path, FAKE_ENGINE_PATH);
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    ASSERT_TRUE(make_agent_runtime(*jobs, FAKE_ENGINE_PATH, ".").ok());
    auto db = Database::open(path);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(query_text(*db, "SELECT count(*) FROM sqlite_master WHERE name IN ('conversion_plans',"
                              "'conversion_plans_session','approvals','idempotency_keys','agent_jobs','audit_events')"),
              "6");
    int64_t now_s = time(nullptr);
    ASSERT_TRUE(db->exec("INSERT INTO audit_events(session_id,method,summary_json,created_at) VALUES "
                         "('s','m','{}'," + std::to_string(now_s - 2592000 - 5) + "),"
                         "('s','m','{}'," + std::to_string(now_s - 100) + ")")
                    .ok());
    ASSERT_TRUE(make_agent_runtime(*jobs, FAKE_ENGINE_PATH, ".").ok());
    EXPECT_EQ(query_text(*db, "SELECT count(*) FROM audit_events"), "1");
}

TEST(AppDirs, DataDirectoryFollowsXdgThenHome) {
    ScopedEnv env{{"HOME", "/home/someone"}, {"XDG_DATA_HOME", "/data/xdg"}};
    EXPECT_EQ(app_data_dir().value(), "/data/xdg/com.vaxo.converter");
    env.set("XDG_DATA_HOME", "relative/xdg");
    EXPECT_EQ(app_data_dir().value(), "/home/someone/.local/share/com.vaxo.converter");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(app_data_dir().value(), "/home/someone/.local/share/com.vaxo.converter");
}

TEST(AppDirs, ResourceDirectoryIsBesideTheExecutable) {
    TempDir dir;
    EXPECT_EQ(resource_dir_for_executable(dir / "bin/app"), std::nullopt);
    ASSERT_TRUE(create_directories(dir / "share/redovovaziviz-desktop").ok());
    ASSERT_TRUE(create_directories(dir / "bin").ok());
    EXPECT_EQ(resource_dir_for_executable(dir / "bin/app"), canonical_path(dir / "share/redovovaziviz-desktop"));
}

TEST_F(Startup, TheSetupStepRestoresTheStoredSession) {
    m_credentials->put(encode_persisted_session({"s1", now() + 3600, "r0", "ann", "Ann", std::nullopt}));
    start();
    ASSERT_TRUE(state().auth_service->join_background_threads_within(std::chrono::seconds(60)))
        << "the session restore still runs";
    Json status = value(call("auth_status"));
    EXPECT_EQ(status["authenticated"], true);
    EXPECT_EQ(status["subject_id"], "s1");
    EXPECT_EQ(status["display_name"], "Ann");
    EXPECT_EQ(status["email"], nullptr);
}

// The window's page may call commands before the setup step on its own thread has stored the
// state: those calls wait, unknown names are still refused at once, and once the router is told
// on the UI thread, every waiting call is answered in the order it came, before any later one.
TEST_F(Startup, CallsBeforeTheStateWaitAndAreAnsweredInTheirOrder) {
    m_router = std::make_shared<CommandRouter>(m_app, std::make_shared<GrowingPool>(), m_ui);
    std::vector<std::string> answered;  // UI thread only
    auto invoke = [&](const std::string &command, Json args = Json::object()) {
        m_router->dispatch({command, args, Responder([&answered, command](CommandAnswer answer) {
                                answered.push_back(command + (answer.ok() ? "" : " failed: " + answer.error()));
                            })});
    };
    invoke("list_jobs");
    invoke("get_job", {{"jobId", "job-0-0"}});
    invoke("no_such_command");
    m_ui->drain();
    EXPECT_EQ(answered, std::vector<std::string>{"no_such_command failed: unknown command `no_such_command`"});

    std::optional<std::string> failure;
    BackgroundSetup setup(setup_inputs(), m_app, m_router, m_ui, [&](const std::string &text) { failure = text; });
    setup.join();
    ASSERT_EQ(failure, std::nullopt);
    ASSERT_TRUE(m_app->state->get());
    m_started_auth.push_back(state().auth_service);
    // Stored, but the router has not yet been told: a new call queues behind the waiting ones.
    invoke("auth_config");
    EXPECT_EQ(answered.size(), 1u);
    auto drain_until = [&](size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (answered.size() < count && std::chrono::steady_clock::now() < deadline)
            if (m_ui->drain() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    drain_until(4);
    // Taken in their order; the store commands answer from the command lane, in their order, and
    // the UI-thread command need not wait behind them.
    ASSERT_EQ(answered.size(), 4u);
    auto list_jobs = std::find(answered.begin(), answered.end(), "list_jobs");
    auto get_job = std::find(answered.begin(), answered.end(), "get_job");
    EXPECT_LT(list_jobs, get_job);
    EXPECT_NE(std::find(answered.begin(), answered.end(), "auth_config"), answered.end());
    invoke("list_jobs");  // nothing waits any more: handed to the lane at once
    drain_until(5);
    ASSERT_EQ(answered.size(), 5u);
    EXPECT_EQ(answered.back(), "list_jobs");
    m_router.reset();  // the lane ends before `answered` goes
}

TEST_F(Startup, ABackgroundSetupThatFailsStoresNothingAndReportsItsText) {
    m_router = std::make_shared<CommandRouter>(m_app, std::make_shared<GrowingPool>(), m_ui);
    std::optional<std::string> failure;
    SetupInputs no_home{make_error("no home directory is known"), std::nullopt};
    BackgroundSetup setup(no_home, m_app, m_router, m_ui, [&](const std::string &text) { failure = text; });
    setup.join();
    EXPECT_EQ(failure, "resolve app data directory: no home directory is known");
    EXPECT_FALSE(m_app->state->get());
    EXPECT_EQ(m_ui->drain(), 0u);
}

// A damaged job store does not stop the start: it is kept aside, a fresh one opens, and the user
// is told once, on the UI thread, after the state is stored.
TEST_F(Startup, ADamagedJobStoreIsKeptAsideAndToldOnce) {
    ASSERT_TRUE(create_directories(data_dir()).ok());
    ASSERT_TRUE(write_file(join_path(data_dir(), "jobs.sqlite3"), std::string(8192, 'x')).ok());
    m_router = std::make_shared<CommandRouter>(m_app, std::make_shared<GrowingPool>(), m_ui);
    std::optional<std::string> failure;
    std::vector<std::string> notices;  // UI thread only
    testing::internal::CaptureStderr();
    BackgroundSetup setup(
        setup_inputs(), m_app, m_router, m_ui, [&](const std::string &text) { failure = text; },
        [&](const StartupNotice &notice) { notices.push_back(notice.text); });
    setup.join();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(failure, std::nullopt);
    ASSERT_TRUE(m_app->state->get());
    m_started_auth.push_back(state().auth_service);
    EXPECT_TRUE(notices.empty());  // not before the UI thread runs it
    m_ui->drain();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("jobs.sqlite3.damaged-"), std::string::npos) << notices[0];
    m_ui->drain();
    EXPECT_EQ(notices.size(), 1u);
    m_router.reset();
}

// Damage to any one page of a populated store (its header intact), in any table or index, the
// agent's included, is found at the start: the store is kept aside with the one notice, and the
// fresh store takes a conversion to its end.
TEST_F(Startup, DamageToAnyTableOrIndexIsKeptAsideAtTheStart) {
    const std::string store = data_dir() + "/jobs.sqlite3";
    auto run_one = [&](JobService &jobs) {
        auto job = jobs.insert(ConversionRequest{input_file(), "", "glb"});
        EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.error());
        for (int i = 0; i < 1000 && job.ok(); ++i) {
            auto now = jobs.get(job->job_id);
            if (now.ok() && *now && (*now)->status != "queued" && (*now)->status != "running")
                return (*now)->status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::string("not ended");
    };
    auto end_setup = [&](AppState &state) {
        agent_api::server::stop();
        state.job_service->terminate_children();
        EXPECT_TRUE(state.job_service->wait_for_workers(std::chrono::seconds(30)));
    };
    {
        auto state = setup_capturing_stderr();
        ASSERT_TRUE(state.ok()) << state.error();
        for (int i = 0; i < 6; ++i)
            ASSERT_EQ(run_one(*state->job_service), "ready");
        end_setup(*state);
    }
    // The last connection has closed: the whole store is in its one file.
    ASSERT_FALSE(is_regular_file(store + "-wal"));
    const std::string healthy = read_file(store).value();
    std::vector<std::pair<std::string, int64_t>> pages;  // a page of each table and index: its root, its last
    {
        auto db = Database::open(store).value();
        auto stmt = db.prepare("SELECT name, pageno FROM dbstat WHERE path='/' AND pageno>1 UNION "
                               "SELECT name, MAX(pageno) FROM dbstat GROUP BY name HAVING MAX(pageno)>1 ORDER BY 1, 2");
        ASSERT_TRUE(stmt.ok()) << stmt.error();
        while (stmt->step().value_or(false))
            pages.emplace_back(stmt->column_text(0).value(), stmt->column_int64(1).value());
    }
    std::set<std::string> tables;
    for (const auto &[name, page] : pages)
        tables.insert(name);
    for (const char *expected : {"jobs", "job_events", "artifacts", "artifact_members", "export_events", "conversion_plans", "audit_events",
                                 "jobs_queue_seq", "artifacts_job_attempt"})
        EXPECT_TRUE(tables.count(expected)) << expected;
    const size_t page_size = 4096;
    for (const auto &[name, page] : pages) {
        SCOPED_TRACE(name + ", page " + std::to_string(page));
        for (const auto &kept : std::filesystem::directory_iterator(data_dir()))
            if (kept.path().filename().string().rfind("jobs.sqlite3", 0) == 0)
                std::filesystem::remove(kept.path());
        std::string damaged = healthy;
        damaged.replace(static_cast<size_t>(page - 1) * page_size, page_size, std::string(page_size, '\x5a'));
        ASSERT_TRUE(write_file(store, damaged).ok());

        auto state = setup_capturing_stderr();
        ASSERT_TRUE(state.ok()) << state.error();
        auto notices = state->job_service->take_startup_notices();
        std::optional<std::string> notice;
        if (!notices.empty())
            notice = notices.front().text;
        EXPECT_TRUE(notice && notice->find("jobs.sqlite3.damaged-") != std::string::npos) << notice.value_or("none");
        EXPECT_TRUE(state->job_service->list(10).value().empty());
        EXPECT_EQ(run_one(*state->job_service), "ready");
        end_setup(*state);
    }
}

TEST(WebRenderer, DmaBufRendererIsTurnedOffOnlyWithoutARenderNodeAndNoChoiceOfTheUser) {
    struct Case {
        const char *name;
        std::vector<std::string> nodes;  // files made in the dri folder; "-" for no folder at all
        std::optional<std::string> preset;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"no dri folder", {"-"}, std::nullopt, "1"},
        {"cards only", {"card0", "by-path"}, std::nullopt, "1"},
        {"render node", {"card0", "renderD128"}, std::nullopt, std::nullopt},
        {"user keeps it on", {}, "0", "0"},
        {"user turns it off", {"renderD128"}, "1", "1"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        std::string dri = dir / "dri";
        if (c.nodes != std::vector<std::string>{"-"}) {
            ASSERT_TRUE(create_directories(dri).ok());
            for (const auto &node : c.nodes)
                ASSERT_TRUE(write_file(dri + "/" + node, "").ok());
        }
        ScopedEnv env;
        env.set("WEBKIT_DISABLE_DMABUF_RENDERER", "");
        if (c.preset)
            env.set("WEBKIT_DISABLE_DMABUF_RENDERER", *c.preset);
        else
            unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
        choose_web_renderer(dri);
        const char *now = getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
        EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.expected) << c.name;
        EXPECT_EQ(has_gpu_render_node(dri), std::find(c.nodes.begin(), c.nodes.end(), "renderD128") != c.nodes.end())
            << c.name;
    }
}
