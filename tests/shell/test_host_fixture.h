#pragma once
// The test host as a child process on a private directory: its home, data and temporary
// directories under one TempDir, the account service at a closed port. The host is started by
// the test (after whatever else it prepares), and at the end of the test it is stopped and waited
// for within a time limit: a host that does not end by its own signal handler fails the test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/agent_client.h"
#include "core/files.h"
#include "core/json.h"
#include "shell/host_process.h"
#include "test_support/job_fixture.h"
#include "test_support/private_places.h"
#include "test_support/temp_dir.h"

namespace vaxo {

inline constexpr std::chrono::seconds kHostStopLimit{30};

class TestHostFixture : public ::testing::Test {
protected:
    // The fake engine unless the test sets another before starting the host.
    void SetUp() override {
        use_private_places(m_env, m_dir.path(), FAKE_ENGINE_PATH);
        m_env.set("VAXO_AUTH_BROKER_URL", "http://127.0.0.1:9");
    }

    void TearDown() override {
        if (!m_host.started())
            return;
        auto ended = m_host.stop_within(kHostStopLimit);
        ASSERT_TRUE(ended.has_value()) << "the test host still ran " << kHostStopLimit.count() << " s after SIGTERM";
        EXPECT_TRUE(ended->success()) << "the test host ended with signal " << ended->signal << ", code " << ended->code
                                      << ": " << read_file(host_log()).value_or("");
    }

    // Starts the host with the environment as it is now and waits for its ready line.
    void start_host() {
        ASSERT_TRUE(m_host.start(TEST_HOST_PATH, host_log()));
        ASSERT_TRUE(m_host.ready_line().has_value()) << read_file(host_log()).value_or("");
    }

    std::string host_log() const { return m_dir / "host.stderr"; }
    std::string agent_socket() const { return m_dir / "redovovaziviz/agent-v1.sock"; }

    AgentClient connect_agent() {
        AgentClient connected;
        EXPECT_TRUE(connected.connect(agent_socket()));
        return connected;
    }

    // A host command's JSON answer; fails the test unless it answered 200.
    Json invoke_ok(const std::string &command, const Json &args = Json::object()) {
        HttpReply reply = m_host.invoke(command, dump_compact(args));
        EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
        return try_parse_json(reply.body).value_or(Json());
    }

    TempDir m_dir;
    ScopedEnv m_env;
    HostProcess m_host;
};

}  // namespace vaxo
