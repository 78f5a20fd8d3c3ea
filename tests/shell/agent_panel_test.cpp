/*
 * Tests the agent panel's scope grants, connection details and launcher. The fixture opens a job
 * service and builds an agent runtime on it, then makes a folder holding one model file for the
 * grants to point at. Tests check scope tickets (id shape, 1800-second expiry, canonical paths),
 * refusals with their messages, output scopes taken from a parent folder, a failing random source,
 * pruning of expired grants in a guarded map, the socket path chosen from environment variables,
 * and the order in which the launcher tries its ways.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/panel_commands.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/paths.h"
#include "core/time.h"
#include "jobs/job_service.h"
#include "shell/setup.h"
#include "test_support/job_fixture.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

namespace {

class AgentPanel : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine path names nothing in the temporary folder; no test here runs a conversion.
        auto jobs = JobService::open(m_dir / "jobs.sqlite3", m_dir / "no-engine");
        ASSERT_TRUE(jobs.ok()) << jobs.error();
        m_jobs = jobs.release_value();
        auto made = make_agent_runtime(m_jobs, m_dir / "no-engine", ".");
        ASSERT_TRUE(made.ok()) << made.error();
        m_runtime = made.release_value();
        ASSERT_TRUE(create_directories(m_dir / "folder").ok());
        ASSERT_TRUE(write_file(m_dir / "folder/model.obj", "o\n").ok());
    }
    std::string canonical(const std::string &path) { return *canonical_path(path); }

    TempDir m_dir;
    std::shared_ptr<JobService> m_jobs;
    std::shared_ptr<AgentRuntime> m_runtime;
};

}  // namespace

TEST_F(AgentPanel, ScopesAreGrantedOnCanonicalPathsForThirtyMinutes) {
    int64_t before = now();
    // The ".." detour resolves back to the same file, so the grant is taken on its canonical path.
    auto ticket = agent_scope_open(*m_runtime, m_dir / "folder/../folder/model.obj");
    ASSERT_TRUE(ticket.ok()) << ticket.error();
    EXPECT_TRUE(std::regex_match(ticket->scope_id, std::regex("scope-[0-9a-f]{32}")));
    // Bounding by the clock before the call and after it keeps a second that ticks during the call
    // from failing the check.
    EXPECT_GE(ticket->expires_at, before + 1800);
    EXPECT_LE(ticket->expires_at, now() + 1800);
    EXPECT_EQ(scope_ticket_to_json(*ticket),
              "{\"scope_id\":\"" + ticket->scope_id + "\",\"expires_at\":" + std::to_string(ticket->expires_at) + "}");
    auto other = agent_scope_open(*m_runtime, m_dir / "folder");
    ASSERT_TRUE(other.ok());
    // Each open draws a fresh id, so two grants never share one even when their paths overlap.
    EXPECT_NE(other->scope_id, ticket->scope_id);
}

TEST_F(AgentPanel, RefusalsNameTheirCause) {
    // The link points at the folder; only a link as the last component is refused.
    ASSERT_EQ(symlink((m_dir / "folder").c_str(), (m_dir / "link").c_str()), 0);
    EXPECT_EQ(agent_scope_open(*m_runtime, m_dir / "link").error(), "scope path must not be a symbolic link");
    // A link above the last component is resolved, not refused.
    EXPECT_TRUE(agent_scope_open(*m_runtime, m_dir / "link/model.obj").ok());
    EXPECT_EQ(agent_scope_open(*m_runtime, m_dir / "missing").error(),
              "inspect scope path: No such file or directory");
    // An empty output path has no parent folder to grant, while a bare name fails at inspection.
    EXPECT_EQ(agent_output_scope_open(*m_runtime, "").error(), "output path has no parent directory");
    EXPECT_EQ(agent_output_scope_open(*m_runtime, "bare-name.glb").error(), "inspect scope path: No such file or directory");
}

TEST_F(AgentPanel, OutputScopeIsTheFolderOrTheParentOfTheFile) {
    // An output scope is granted for an existing folder, or for a file or folder (trailing slash)
    // not yet made whose parent exists; a missing parent is refused.
    EXPECT_TRUE(agent_output_scope_open(*m_runtime, m_dir / "folder").ok());
    EXPECT_TRUE(agent_output_scope_open(*m_runtime, m_dir / "folder/not-yet.glb").ok());
    EXPECT_TRUE(agent_output_scope_open(*m_runtime, m_dir / "folder/not-yet-dir/").ok());
    EXPECT_FALSE(agent_output_scope_open(*m_runtime, m_dir / "nowhere/out.glb").ok());
}

TEST_F(AgentPanel, AFailingRandomSourceGrantsNothing) {
    // The random source's error comes back with a "generate scope id: " prefix, and no grant is
    // made.
    m_runtime->set_random_source([](uint8_t *, size_t) -> Status { return make_error("getrandom: no entropy"); });
    EXPECT_EQ(agent_scope_open(*m_runtime, m_dir / "folder").error(), "generate scope id: getrandom: no entropy");
    // Bytes 0 to 15 written as lowercase hex give 000102…0f, so an id is 16 random bytes after
    // "scope-", matching the 32-digit pattern above.
    EXPECT_EQ(new_scope_id([](uint8_t *out, size_t n) -> Status {
                  for (size_t i = 0; i < n; ++i)
                      out[i] = static_cast<uint8_t>(i);
                  return {};
              }).value(),
              "scope-000102030405060708090a0b0c0d0e0f");
}

TEST_F(AgentPanel, ExpiredGrantsAreDroppedWhenTheNextOneOpens) {
    Guarded<ScopeMap> scopes{"scope state is poisoned"};
    RandomFill fill = [](uint8_t *out, size_t n) { return secure_random_bytes(out, n); };
    // Grants opened at time 1000 expire 1800 seconds later, at 2800.
    auto old = open_scope_grant(scopes, m_dir / "folder", 1000, fill);
    auto edge = open_scope_grant(scopes, m_dir / "folder", 1000, fill);
    ASSERT_TRUE(old.ok() && edge.ok());
    ASSERT_TRUE(open_scope_grant(scopes, m_dir / "folder", 2800, fill).ok());
    // Both earlier grants expire at 2800, which is not before 2800: they stay.
    EXPECT_EQ(scopes.with_locked([](ScopeMap &map) { return map.size(); }).value(), 3u);
    // At 2801 both earlier grants are past and dropped; the one from 2800 and this new one remain,
    // two in all.
    ASSERT_TRUE(open_scope_grant(scopes, m_dir / "folder", 2801, fill).ok());
    EXPECT_EQ(scopes.with_locked([](ScopeMap &map) { return map.size(); }).value(), 2u);
    // Once poisoned, every later open fails with the guard's own message.
    scopes.poison();
    EXPECT_EQ(open_scope_grant(scopes, m_dir / "folder", 2801, fill).error(), "scope state is poisoned");
}

TEST_F(AgentPanel, ConnectionInfoDescribesTheSocket) {
    ScopedEnv env{{"TMPDIR", "/tmp/vaxo-x"}};
    // With TMPDIR set to an absolute path, the socket lies in a fixed subfolder below it.
    EXPECT_EQ(Json::parse(agent_connection_info()),
              Json::parse(R"({"max_frame_bytes":1048576,"protocol_version":"1.0","server_product_id":"com.vaxo.converter",)"
                          R"("socket_path":"/tmp/vaxo-x/redovovaziviz/agent-v1.sock","transport":"unix_domain_socket"})"));
    // TMPDIR, then XDG_RUNTIME_DIR, then /tmp; an empty or relative value counts as unset, so
    // the socket never lands in whatever the current directory is.
    struct Case {
        const char *tmpdir, *runtime, *directory;
    };
    // Each case gives TMPDIR, XDG_RUNTIME_DIR and the folder expected; for example {"tmp",
    // nullptr} ignores the relative TMPDIR, finds no runtime folder and falls back to /tmp.
    const Case cases[] = {{nullptr, "/run/user/1234", "/run/user/1234"},
                          {"", "/run/user/1234", "/run/user/1234"},
                          {"tmp", nullptr, "/tmp"},
                          {nullptr, "", "/tmp"},
                          {nullptr, "run", "/tmp"}};
    for (const auto &c : cases) {
        env.set("TMPDIR", "");
        env.set("XDG_RUNTIME_DIR", "");
        if (c.tmpdir)
            env.set("TMPDIR", c.tmpdir);
        else
            unsetenv("TMPDIR");
        if (c.runtime)
            env.set("XDG_RUNTIME_DIR", c.runtime);
        else
            unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(Json::parse(agent_connection_info())["socket_path"],
                  std::string(c.directory) + "/redovovaziviz/agent-v1.sock")
            << (c.tmpdir ? c.tmpdir : "(unset)") << " " << (c.runtime ? c.runtime : "(unset)");
    }
}

TEST_F(AgentPanel, LauncherTriesTheExecutableThenReportsTheDeepLink) {
    const std::string link = "quillon://converter/connect?request=req-1";
    // PATH names an absent folder and both override variables are unset, so no way finds the
    // launcher and the error ends with the link for the user to open.
    ScopedEnv env{{"PATH", m_dir / "empty-path"}};
    unsetenv("QUILLON_EXECUTABLE");
    unsetenv("QUILLON_APP_PATH");
    EXPECT_EQ(launch_zephel(link).error(), std::string(kZephelNotFoundText) + link);

    std::string marker = m_dir / "launched";
    std::string script = m_dir / "zephel.sh";
    ASSERT_TRUE(write_file(script, "#!/bin/sh\necho \"$1\" > " + marker + "\n").ok());
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    // The script writes its first argument to the marker file, which proves the link was passed
    // through.
    env.set("QUILLON_APP_PATH", script);
    ChildReaper reaper("vaxo-zephel", "sibling application");
    ASSERT_TRUE(launch_zephel(link, reaper).ok());
    ASSERT_TRUE(reaper.join_within(std::chrono::seconds(20)));  // the script has ended once its reaper has seen it
    EXPECT_EQ(read_file(marker).value(), link + "\n");

    std::string plain = m_dir / "not-executable";
    ASSERT_TRUE(write_file(plain, "x").ok());
    env.set("QUILLON_EXECUTABLE", plain);
    // QUILLON_EXECUTABLE is tried before the app path: a file there that cannot be executed fails
    // outright with the launch-failure prefix, even though QUILLON_APP_PATH still names the
    // script.
    EXPECT_EQ(launch_zephel(link).error().rfind("启动泽斐智能体失败: ", 0), 0u);
    env.set("QUILLON_EXECUTABLE", m_dir.path());  // a folder is no executable: the next way runs
    // The script under QUILLON_APP_PATH runs again here, so the reaper must see it end.
    EXPECT_TRUE(launch_zephel(link, reaper).ok());
    ASSERT_TRUE(reaper.join_within(std::chrono::seconds(20)));
}
