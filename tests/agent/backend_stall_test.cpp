// No runtime lock is held across a call into the job backend: while calls of one session wait
// inside a stalled backend, other requests, on other connections and sessions, are answered.
#include <gtest/gtest.h>

#include "agent_api/methods/event_methods.h"
#include "agent_api/server/agent_server.h"
#include "agent_client.h"
#include "agent_jobs_fixture.h"

using namespace vaxo;
using namespace vaxo::agent_api::server;

namespace {

// Adds a socket server over the runtime of AgentJobsFixture, plus helpers that connect clients and
// build request lines. TearDown reopens the gate first, so no backend call is left blocked when
// the server stops, even after a failed assertion.
class BackendStall : public AgentJobsFixture {
protected:
    void TearDown() override {
        m_backend->open_gate();
        // m_server stays null when the test ended before the server started.
        if (m_server)
            m_server->stop();
    }
    AgentClient connected() {
        AgentClient client;
        EXPECT_TRUE(client.connect(m_server->path()));
        return client;
    }
    std::string line(const std::string &session, const std::string &method, const Json &extra, int id = 1) {
        Json params{{"protocol_version", "1.0"}, {"session_id", session}};
        // Extras are copied over the protocol version and session id, so an extra with the same
        // key wins. The id defaults to 1, which the stalled replies are checked against.
        for (auto &[key, value] : extra.items())
            params[key] = value;
        return request_text(id, method, params);
    }

    std::shared_ptr<SocketServer> m_server;
};

}  // namespace

TEST_F(BackendStall, OtherRequestsAreAnsweredWhileTheBackendIsStalled) {
    // job-1 is owned by the fixture's session and has an artifact and a queued event, so each
    // stalled method finds its own data in the backend.
    own_job(job_value("job-1", "running"));
    m_backend->put_artifact("job-1", Json{{"status", "running"}, {"output", ""}});
    m_backend->add_event(job_value("job-1", "running"));
    // The subscription is made through the fixture's direct call before the server starts, and its
    // id is later used over a socket.
    std::string subscription = call_method("events.subscribe", {{"topics", {kJobEventTopic}}})["result"]["subscription_id"];
    auto started = SocketServer::start(m_runtime, m_dir / "redovovaziviz/agent-v1.sock");
    ASSERT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    m_server = started.release_value();

    // One stalled call of every method that reaches the backend, each on its own connection.
    const std::vector<std::pair<std::string, Json>> stalled_calls = {
        {"converter.job.get", {{"job_id", "job-1"}}},
        {"converter.job.list", Json::object()},
        {"converter.job.cancel", {{"job_id", "job-1"}}},
        {"converter.job.retry", {{"job_id", "job-1"}, {"idempotency_key", "k"}}},
        {"events.next", {{"subscription_id", subscription}}},
        {"converter.report.get", {{"job_id", "job-1"}}},
        {"converter.artifact.get", {{"job_id", "job-1"}}},
    };
    // From here on, backend calls block until open_gate.
    m_backend->close_gate();
    std::vector<AgentClient> stalled;
    for (const auto &[method, params] : stalled_calls) {
        stalled.push_back(connected());
        // send returns without waiting for a reply, so each connection stays stuck in the backend.
        ASSERT_TRUE(stalled.back().send(line(m_session, method, params) + "\n"));
    }
    // The test goes on only once all seven calls are counted as waiting, so the checks below run
    // while every one of them is stalled.
    ASSERT_TRUE(m_backend->wait_for_waiting_calls(static_cast<int>(stalled_calls.size())));

    // Meanwhile: the session lock, the agent database, the subscription table and pairing all
    // answer, for another session and for the stalled one.
    AgentClient other = connected();
    // The pairing ticket comes straight from the runtime at kJobsNow, with no host command.
    auto ticket = m_runtime->issue_pairing(kJobsNow).release_value();
    Json opened =
        other.request(request_text(1, "session.open", session_open_params(ticket.challenge_id, ticket.code)));
    ASSERT_TRUE(opened.contains("result")) << opened.dump();
    std::string second = opened["result"]["session_id"];
    EXPECT_TRUE(other.request(line(second, "converter.capabilities.get", Json::object())).contains("result"));
    // job-1 belongs to the first session, so the second session sees an empty list and gets
    // not_found.
    EXPECT_EQ(other.request(line(second, "converter.job.list", Json::object()))["result"]["items"], Json::array());
    EXPECT_EQ(message_key_of(other.request(line(second, "converter.job.get", {{"job_id", "job-1"}}))), "agent.job.not_found");
    Json subscribed = other.request(line(second, "events.subscribe", {{"topics", {kJobEventTopic}}}));
    EXPECT_TRUE(subscribed.contains("result"));
    // This goes through the stalled session. Unsubscribing an unknown id answers false and must
    // not queue behind that session's stalled calls.
    EXPECT_EQ(other.request(line(m_session, "events.unsubscribe", {{"subscription_id", "sub-none"}}))["result"]["unsubscribed"], false);
    // This writes to the agent database for the stalled session directly, outside the socket.
    EXPECT_TRUE(remember_job(*m_runtime, m_session, "job-2").ok());

    // Released, every stalled call gets its answer.
    m_backend->open_gate();
    for (size_t i = 0; i < stalled.size(); ++i) {
        SCOPED_TRACE(stalled_calls[i].first);
        auto reply = stalled[i].read_line();
        ASSERT_TRUE(reply.has_value());
        Json parsed = Json::parse(*reply);
        // Every stalled call was sent with id 1.
        EXPECT_EQ(parsed["id"], 1);
        const std::string key = message_key_of(parsed);
        // A passing answer has no message key, or says the report or artifact is not ready yet,
        // which fits job-1 still running.
        EXPECT_TRUE(key.empty() || key == "agent.report.not_ready" || key == "agent.artifact.not_ready") << *reply;
    }
}

TEST_F(BackendStall, WithEverySlotWaitingOnItsAnswerANewConnectionIsToldItIsRefused) {
    own_job(job_value("job-1", "running"));
    auto started = SocketServer::start(m_runtime, m_dir / "redovovaziviz/agent-v1.sock");
    ASSERT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    m_server = started.release_value();
    m_backend->close_gate();
    std::vector<AgentClient> stalled;
    // kMaxClients connections, each blocked in a backend call, fill every slot.
    for (int i = 0; i < kMaxClients; ++i) {
        stalled.push_back(connected());
        ASSERT_TRUE(stalled.back().send(line(m_session, "converter.job.get", {{"job_id", "job-1"}}) + "\n"));
    }
    ASSERT_TRUE(m_backend->wait_for_waiting_calls(kMaxClients));

    // Stderr is captured around the refused connection so the server's log line can be checked.
    testing::internal::CaptureStderr();
    AgentClient refused = connected();
    auto told = refused.read_line(5000);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(told.has_value());
    Json parsed = Json::parse(*told);
    // The busy refusal is marked retryable, unlike the approval errors.
    EXPECT_EQ(parsed["error"]["data"], Json({{"error_code", "server_busy"},
                                            {"message_key", "agent.protocol.server_busy"},
                                            {"retryable", true}}));
    // After the busy reply the server closes the connection itself, within 5000 ms.
    EXPECT_TRUE(refused.closed_by_server(5000));
    EXPECT_NE(err.find("agent API is at its client limit; refusing a connection"), std::string::npos) << err;

    // Once the gate opens, each slot's call returns and every stalled client still gets its
    // answer.
    m_backend->open_gate();
    for (AgentClient &client : stalled)
        EXPECT_TRUE(client.read_line().has_value());
}
