// The agent's job methods over the real job service and its worker (the fake engine held running
// until the test releases it): cancel while running, retry after the end, and the events of both.
#include <gtest/gtest.h>

#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/job_ownership.h"
#include "agent_api/server/request_line.h"
#include "agent_fixture.h"
#include "core/files.h"
#include "shell/setup.h"
#include "test_support/job_fixture.h"

using namespace vaxo;

namespace {

// A fixed clock used both to issue the pairing ticket and for every request, so the session never
// expires during a test.
constexpr int64_t kBackendNow = 1'800'000'000;

// Runs the agent over the real job service, whose fake engine stays in the running state until the
// release file exists. This lets a test cancel a job that is really running.
class JobServiceBackend : public JobFixture {
protected:
    // The environment is set before the service opens, so the engine processes it starts see the
    // temporary directory and the wait file. The session is then opened through the protocol with
    // a freshly issued pairing code.
    void SetUp() override {
        m_env.set("TMPDIR", m_dir.path());
        m_env.set("FAKE_ENGINE_WAIT_FILE", release_file());
        ASSERT_TRUE(write_file(input_file(), "o").ok());
        m_service = open_service();
        ASSERT_NE(m_service, nullptr);
        auto made = make_agent_runtime(m_service, "none", m_dir.path(), [](const std::string &) {
            return EngineManifest{true, R"({"engine":"fake"})"};
        });
        ASSERT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
        m_runtime = made.release_value();
        auto ticket = m_runtime->issue_pairing(kBackendNow).release_value();
        m_session = call("session.open", session_open_params(ticket.challenge_id, ticket.code))["result"]["session_id"];
    }
    void TearDown() override {
        (void)write_file(release_file(), "");
        if (m_service)
            m_service->terminate_children();
        for (const std::string &job_id : m_started)
            (void)wait_until_ended(*m_service, job_id);
    }
    std::string release_file() const { return m_dir.path() + "/release"; }

    // Adds the protocol version and, once one exists, the session id. A reply that fails to parse
    // becomes null JSON, so the assertions fail instead of throwing.
    Json call(const std::string &method, Json params) {
        params["protocol_version"] = "1.0";
        if (!m_session.empty())
            params["session_id"] = m_session;
        std::string reply = agent_api::server::serve_request_line(*m_runtime, request_text(1, method, params), kBackendNow);
        return try_parse_json(reply).value_or(Json());
    }
    // A job queued through the backend and remembered as the session's own.
    std::string submit_owned() {
        // The job is submitted straight to the backend, not through an agent method, and then
        // remembered as the session's own.
        auto job = m_runtime->job_backend()->submit(Json{{"input", input_file()}, {"to", "glb"}});
        EXPECT_TRUE(job.ok());
        std::string job_id = job.ok() ? job.value()["job_id"].get<std::string>() : "";
        m_started.push_back(job_id);
        EXPECT_TRUE(remember_job(*m_runtime, m_session, job_id).ok());
        return job_id;
    }

    ScopedEnv m_env;
    std::shared_ptr<JobService> m_service;
    std::shared_ptr<AgentRuntime> m_runtime;
    std::string m_session;
    std::vector<std::string> m_started;
};

}  // namespace

TEST_F(JobServiceBackend, ARunningJobIsCancelledThenRetriedToReady) {
    std::string job_id = submit_owned();
    // Cancel is tested only once the worker has the job running, so the request goes through the
    // cancelling state.
    wait_for(*m_service, job_id, [](const JobSnapshot &job) { return job.status == "running"; });

    EXPECT_EQ(call("converter.job.cancel", {{"job_id", job_id}})["result"], Json({{"job_id", job_id}, {"status", "cancelling"}}));
    // The worker may finish cancelling before this read, so either status is accepted.
    Json cancelling = call("converter.job.get", {{"job_id", job_id}})["result"];
    if (cancelling["status"] == "cancelling")
        EXPECT_EQ(cancelling["message"], "cancellation requested");
    else
        EXPECT_EQ(cancelling["status"], "cancelled");
    // A job that is already cancelling or cancelled cannot be cancelled again, both before and
    // after it ends.
    EXPECT_EQ(call("converter.job.cancel", {{"job_id", job_id}})["error"]["data"]["message_key"], "agent.job.cannot_cancel");
    EXPECT_EQ(wait_until_ended(*m_service, job_id).status, "cancelled");
    EXPECT_EQ(call("converter.job.cancel", {{"job_id", job_id}})["error"]["data"]["message_key"], "agent.job.cannot_cancel");
    EXPECT_EQ(call("converter.report.get", {{"job_id", job_id}})["result"]["items"][0],
              Json({{"message", "cancelled"}, {"status", "cancelled"}}));

    // The retry answers the record read right after the requeue.
    Json retried = call("converter.job.retry", {{"job_id", job_id}, {"idempotency_key", "one"}})["result"];
    EXPECT_EQ(retried["message"], "queued for retry");
    // The worker may pick up the requeued job at once, so queued and running are both valid.
    EXPECT_TRUE(retried["status"] == "queued" || retried["status"] == "running") << retried.dump();
    // The report is not ready until the held engine is released.
    EXPECT_EQ(message_key_of(call("converter.report.get", {{"job_id", job_id}})), "agent.report.not_ready");
    ASSERT_TRUE(write_file(release_file(), "").ok());
    EXPECT_EQ(wait_until_ended(*m_service, job_id).status, "ready");

    Json report = call("converter.report.get", {{"job_id", job_id}})["result"]["items"][0];
    EXPECT_EQ(report["engine"], "fake");
    EXPECT_EQ(report["success"], true);
    Json artifact = call("converter.artifact.get", {{"job_id", job_id}})["result"];
    EXPECT_EQ(artifact["name"], "artifact.glb");
    EXPECT_EQ(artifact["is_directory"], false);

    // The events of the whole story, every one without outputs or paths.
    Json subscribed = call("events.subscribe", {{"topics", {"converter.job.event"}}});
    Json page = call("events.next", {{"subscription_id", subscribed["result"]["subscription_id"]}, {"limit", 200}});
    std::vector<std::string> statuses;
    for (const Json &event : page["result"]["items"]) {
        EXPECT_EQ(event["job_id"], job_id);
        for (const char *gone : {"stdout", "stderr", "input"})
            EXPECT_FALSE(event["job"].contains(gone));
        // Consecutive events with the same status are collapsed, so the sequence shows each
        // transition once.
        if (statuses.empty() || statuses.back() != event["job"]["status"])
            statuses.push_back(event["job"]["status"]);
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "running", "cancelling", "cancelled", "queued", "running", "ready"}));
    // No path under the temporary directory appears anywhere in the event page.
    EXPECT_EQ(page.dump().find(m_dir.path()), std::string::npos);
}
