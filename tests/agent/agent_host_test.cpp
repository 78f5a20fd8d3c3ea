// A client of the running test host's agent socket: what an agent application on this machine
// sees, from hello through pairing to a closed session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent_api/methods/pairing.h"
#include "agent_client.h"
#include "agent_fixture.h"
#include "core/files.h"
#include "shell/test_host_fixture.h"

using namespace vaxo;

namespace {

// Fixture that runs the shared host fixture's setup and then start_host before each test, so every
// test here talks to a host already listening on agent_socket().
class AgentHost : public TestHostFixture {
protected:
    void SetUp() override {
        TestHostFixture::SetUp();
        // Wrapping start_host in ASSERT_NO_FATAL_FAILURE ends SetUp on a fatal failure inside it,
        // so no test body runs against a host that did not start.
        ASSERT_NO_FATAL_FAILURE(start_host());
    }
    // Uses lstat, so a symlink reports its own mode rather than its target's. Masking with 07777
    // keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits. If
    // lstat fails, the failure is recorded with the path and the zeroed struct yields 0.
    mode_t mode_of(const std::string &path) {
        struct stat info {};
        EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
};

}  // namespace

// One connection sends three hellos in turn. The one built from an id alone is admitted. The one
// naming another product is refused and echoes its string id. The one with an empty client object
// is refused for a missing identity.
TEST_F(AgentHost, HelloAdmitsTheSiblingAndRefusesOthers) {
    AgentClient agent = connect_agent();
    Json admitted = agent.request(hello_text(1));
    EXPECT_EQ(admitted["result"]["server"]["product_id"], "com.vaxo.converter");
    // 1048576 is 1024 × 1024 bytes.
    EXPECT_EQ(admitted["result"]["limits"]["max_frame_bytes"], 1048576);
    Json other = agent.request(hello_text("two", "com.example.agent"));
    EXPECT_EQ(other["id"], "two");
    EXPECT_EQ(other["error"]["code"], -32000);
    // Error -32000 carries structured data, and retryable is false because asking again with the
    // same product cannot succeed.
    EXPECT_EQ(other["error"]["data"], Json({{"error_code", "peer_untrusted"}, {"message_key", "agent.peer.not_allowed"}, {"retryable", false}}));
    Json anonymous = agent.request(request_text(3, "system.hello", {{"protocol_versions", {"1.0"}}, {"client", Json::object()}}));
    EXPECT_EQ(message_key_of(anonymous), "agent.peer.identity_missing");
    // The connection information names the socket the host listens on.
    EXPECT_EQ(invoke_ok("agent_connection_info")["socket_path"], agent_socket());
}

TEST_F(AgentHost, APairingCodeOpensOneSessionThatResumesAndCloses) {
    Json ticket = invoke_ok("agent_pairing_start");
    // The request file is named by the ticket's request_id inside the pairing directory, so each
    // pairing start publishes its own file.
    std::string request_file = m_dir / ("redovovaziviz/pairing/" + ticket["request_id"].get<std::string>() + ".json");
    // Only the owner may enter the pairing directory (0700) or read and write the request file
    // (0600).
    EXPECT_EQ(mode_of(m_dir / "redovovaziviz/pairing"), 0700u);
    EXPECT_EQ(mode_of(request_file), 0600u);
    Json published = Json::parse(read_file(request_file).value());
    EXPECT_EQ(published["code"], ticket["code"]);
    EXPECT_EQ(published["socket_path"], agent_socket());

    AgentClient agent = connect_agent();
    AgentClient other = connect_agent();
    // Without a session, every method but hello and the session methods is refused.
    for (const char *method : {"converter.job.list", "converter.auth.status", "events.subscribe"}) {
        // The session id has the exact form a successful open would give ("ses-" + challenge id),
        // so the refusal is about the session not being open, not about a malformed id.
        Json params{{"protocol_version", "1.0"}, {"session_id", "ses-" + ticket["challenge_id"].get<std::string>()}, {"topics", {"converter.job.event"}}};
        // Only events.subscribe takes topics, so the others get the same parameters without that
        // member.
        if (std::string(method) != "events.subscribe")
            params.erase("topics");
        EXPECT_EQ(message_key_of(agent.request(request_text(4, method, params))), "agent.session.expired") << method;
    }

    Json opened = agent.request(request_text(5, "session.open", session_open_params(ticket["challenge_id"], ticket["code"])));
    ASSERT_TRUE(opened.contains("result")) << opened.dump();
    std::string session_id = opened["result"]["session_id"];
    EXPECT_EQ(session_id, "ses-" + ticket["challenge_id"].get<std::string>());
    // A successful open consumes the published request file.
    EXPECT_EQ(file_kind(request_file), FileKind::Missing);
    // The same challenge is gone once used.
    EXPECT_EQ(message_key_of(agent.request(request_text(6, "session.open", session_open_params(ticket["challenge_id"], ticket["code"])))),
              "agent.pairing.challenge_unknown");

    Json session_params{{"protocol_version", "1.0"}, {"session_id", session_id}};
    // A second connection can use the session, so a session is not bound to the connection that
    // opened it.
    Json capabilities = other.request(request_text(7, "converter.capabilities.get", session_params));
    EXPECT_EQ(capabilities["result"]["manifest"]["engine"], "fake");
    Json resumed = other.request(request_text(8, "session.resume",
                                              {{"protocol_version", "1.0"},
                                               {"session_id", session_id},
                                               {"resume_token", opened["result"]["resume_token"]},
                                               {"client", {{"product_id", kSibling}}}}));
    // Resuming keeps or extends the expiry, never shortens it.
    EXPECT_GE(resumed["result"]["expires_at"].get<int64_t>(), opened["result"]["expires_at"].get<int64_t>());
    EXPECT_EQ(agent.request(request_text(9, "session.close", session_params))["result"], Json({{"closed", true}}));
    // After close, the same id answers exactly as an unopened one does.
    EXPECT_EQ(message_key_of(agent.request(request_text(10, "converter.capabilities.get", session_params))),
              "agent.session.expired");
}

TEST_F(AgentHost, AWrongCodeSpendsTheChallenge) {
    Json ticket = invoke_ok("agent_pairing_start");
    // Whichever of the two codes differs from the real one is sent, so the code used here is
    // always wrong.
    std::string wrong = ticket["code"] == "123456" ? "654321" : "123456";
    AgentClient agent = connect_agent();
    EXPECT_EQ(message_key_of(agent.request(request_text(1, "session.open", session_open_params(ticket["challenge_id"], wrong)))),
              "agent.pairing.challenge_invalid");
    // One wrong attempt is enough: the correct code afterwards finds no challenge.
    EXPECT_EQ(message_key_of(agent.request(request_text(2, "session.open", session_open_params(ticket["challenge_id"], ticket["code"])))),
              "agent.pairing.challenge_unknown");
}

// A second host on the same directory finds the socket taken, keeps running without it, and
// reports why on stderr.
TEST_F(AgentHost, ASecondHostRunsWithoutTheSocketAndTheFirstRemovesItAtExit) {
    HostProcess second;
    ASSERT_TRUE(second.start(TEST_HOST_PATH, m_dir / "second.stderr"));
    ASSERT_TRUE(second.ready_line().has_value());
    // It refuses to pair, in words the window shows, and writes no request pointing at the first
    // host's socket.
    for (const char *command : {"agent_pairing_start", "agent_connect_zephel"}) {
        HttpReply refused = second.invoke(command, "{}");
        EXPECT_NE(refused.status, 200) << command;
        EXPECT_EQ(try_parse_json(refused.body).value_or(Json()), kPairingWithoutSocketError) << refused.body;
    }
    // The refused pairing start created no pairing directory.
    EXPECT_NE(file_kind_no_follow(m_dir / "redovovaziviz/pairing"), FileKind::Directory);
    EXPECT_TRUE(second.stop_within(kHostStopLimit).has_value());
    EXPECT_NE(read_file(m_dir / "second.stderr").value().find(
                  "REDOVovaziviz agent API unavailable: another agent API instance is already listening on " + agent_socket() + "\n"),
              std::string::npos);
    // The first host still serves; when it ends, its socket goes with it.
    AgentClient agent = connect_agent();
    EXPECT_TRUE(agent.request(hello_text(1)).contains("result"));
    // Stopping the first host within the limit must also remove its socket file.
    ASSERT_TRUE(m_host.stop_within(kHostStopLimit).has_value());
    EXPECT_EQ(file_kind_no_follow(agent_socket()), FileKind::Missing);
}
