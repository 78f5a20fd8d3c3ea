// An agent's jobs through the running test host's socket, submitted on the agent's own road and
// converted by the stand-in engine: following a job to its end by events, reading it, its report
// and its artifact description, and a second session that sees none of it.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "agent_client.h"
#include "agent_fixture.h"
#include "core/files.h"
#include "shell/test_host_fixture.h"

using namespace vaxo;

namespace {

constexpr const char *kBoxObj =
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
    "f 1 4 3 2\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\n";

class AgentJobsHost : public TestHostFixture {
protected:
    void SetUp() override {
        TestHostFixture::SetUp();
        m_env.set("VAXO_CLI_BIN", VAXO_CLI_PATH);
        ASSERT_TRUE(create_directories(m_dir / "in").ok());
        ASSERT_TRUE(create_directories(m_dir / "out").ok());
        ASSERT_TRUE(write_file(input(), kBoxObj).ok());
        ASSERT_TRUE(write_file(m_dir / "in/broken.glb", "glTF but not a model").ok());
        ASSERT_NO_FATAL_FAILURE(start_host());
        ASSERT_TRUE(m_agent.connect(agent_socket()));
        m_session = open_session();
    }
    std::string input() { return m_dir / "in/box.obj"; }

    std::string open_session() {
        Json ticket = invoke_ok("agent_pairing_start");
        Json opened =
            m_agent.request(request_text(0, "session.open", session_open_params(ticket["challenge_id"], ticket["code"])));
        EXPECT_TRUE(opened.contains("result")) << opened.dump();
        return opened["result"].value("session_id", "");
    }
    // One request of `session` (the first one when empty); the reply as it was written.
    Json ask(const std::string &method, const Json &extra = Json::object(), const std::string &session = "") {
        Json params{{"protocol_version", "1.0"}, {"session_id", session.empty() ? m_session : session}};
        for (auto &[key, value] : extra.items())
            params[key] = value;
        Json reply = m_agent.request(request_text(++m_id, method, params));
        // No answer names a place: neither the host's own (the job store, the attempt
        // directories) nor the user's folders the agent was granted. Names only.
        EXPECT_EQ(reply.dump().find(m_dir.path()), std::string::npos) << reply.dump();
        return reply;
    }
    // A job submitted by `session` on the agent's own road: scopes with consent, a plan, the
    // user's approval in the window, and the submission with a key.
    std::string submit_approved(const std::string &input_name, const std::string &src, const std::string &dst,
                                const std::string &session) {
        Json in = ask("converter.scope.open", {{"path", m_dir / "in"}, {"consent", true}}, session);
        Json out = ask("converter.scope.open", {{"path", m_dir / "out"}, {"consent", true}}, session);
        Json plan = ask("converter.plan.create", {{"src_format", src},
                                                  {"dst_format", dst},
                                                  {"input_scope_id", in["result"]["scope_id"]},
                                                  {"output_scope_id", out["result"]["scope_id"]},
                                                  {"input", input_name},
                                                  {"output", "result"},
                                                  {"params", Json::object()}},
                        session)["result"];
        EXPECT_TRUE(plan.is_object()) << plan.dump();
        invoke_ok("agent_decide_plan", {{"planId", plan["plan_id"]}, {"decision", "approved"}});
        Json submitted = ask("converter.job.submit",
                             {{"plan_id", plan["plan_id"]}, {"approval_id", plan["approval_id"]}, {"idempotency_key", input_name}},
                             session);
        EXPECT_TRUE(submitted.contains("result")) << submitted.dump();
        return submitted["result"].value("job_id", "");
    }
    // Pulls events until every one of the jobs has been seen ended; answers every event seen.
    std::vector<Json> follow_to_end(const std::string &subscription, std::set<std::string> jobs) {
        std::vector<Json> seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!jobs.empty() && std::chrono::steady_clock::now() < deadline) {
            Json page = ask("events.next", {{"subscription_id", subscription}, {"wait_ms", 1000}});
            EXPECT_TRUE(page.contains("result")) << page.dump();
            for (const Json &event : page["result"]["items"]) {
                seen.push_back(event);
                if (event["job_id"].is_string() && is_ended_status(event["job"].value("status", "")))
                    jobs.erase(event["job_id"].get<std::string>());
            }
        }
        EXPECT_TRUE(jobs.empty()) << "no event showed " << *jobs.begin() << " ended";
        return seen;
    }

    AgentClient m_agent;
    std::string m_session;
    int m_id = 0;
};

}  // namespace

TEST_F(AgentJobsHost, EventsFollowAJobToReadyAndTheReportAndArtifactNameNoPaths) {
    Json subscribed = ask("events.subscribe", {{"topics", {"converter.job.event"}}});
    std::string subscription = subscribed["result"]["subscription_id"];
    std::string job_id = submit_approved("box.obj", "obj", "3dtiles", m_session);
    ASSERT_FALSE(job_id.empty());

    std::vector<Json> events = follow_to_end(subscription, {job_id});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["job"]["status"], "ready") << events.back().dump();
    int64_t previous = 0;
    for (const Json &event : events) {
        EXPECT_GT(event["sequence"].get<int64_t>(), previous);
        previous = event["sequence"];
        for (const char *gone : {"stdout", "stderr", "input", "output"})
            EXPECT_FALSE(event["job"].contains(gone)) << event.dump();
        EXPECT_EQ(event["job"]["input_name"], "box.obj");
        EXPECT_EQ(event.dump().find(m_dir.path()), std::string::npos) << event.dump();
    }
    EXPECT_EQ(events.front()["job"]["status"], "queued");

    Json job = ask("converter.job.get", {{"job_id", job_id}})["result"];
    EXPECT_EQ(job["status"], "ready");
    EXPECT_EQ(job["input_name"], "box.obj");
    Json listed = ask("converter.job.list")["result"];
    ASSERT_EQ(listed["items"].size(), 1u);
    EXPECT_EQ(listed["items"][0], job);
    EXPECT_TRUE(listed["next_cursor"].is_null());

    Json report = ask("converter.report.get", {{"job_id", job_id}})["result"];
    ASSERT_EQ(report["items"].size(), 1u);
    EXPECT_EQ(report.dump().find(m_dir.path()), std::string::npos) << report.dump();
    EXPECT_EQ(report["items"][0]["success"], true) << report.dump();
    for (const char *gone : {"input_path", "output_path", "request_path", "stderr_path"})
        EXPECT_FALSE(report["items"][0].contains(gone)) << gone;

    Json artifact = ask("converter.artifact.get", {{"job_id", job_id}})["result"];
    EXPECT_EQ(artifact["artifact_id"], "root");
    EXPECT_EQ(artifact["display_action"], "open_in_redovovaziviz");
    EXPECT_EQ(artifact["is_directory"], true);
    EXPECT_EQ(artifact["size_bytes"], 0);
    EXPECT_TRUE(artifact["name"].is_string());
    EXPECT_EQ(artifact["job_id"], job_id);
    EXPECT_EQ(artifact.dump().find(m_dir.path()), std::string::npos) << artifact.dump();

    // An ended job cannot be cancelled; a retry of a ready job answers it unchanged.
    EXPECT_EQ(message_key_of(ask("converter.job.cancel", {{"job_id", job_id}})), "agent.job.cannot_cancel");
    EXPECT_EQ(ask("converter.job.retry", {{"job_id", job_id}, {"idempotency_key", "k"}})["result"], job);

    // A later pairing is another session: the job does not exist for it.
    std::string second = open_session();
    for (const char *method : {"converter.job.get", "converter.job.cancel", "converter.report.get", "converter.artifact.get"})
        EXPECT_EQ(message_key_of(ask(method, {{"job_id", job_id}}, second)), "agent.job.not_found") << method;
    EXPECT_EQ(ask("converter.job.list", {}, second)["result"]["items"], Json::array());
    EXPECT_EQ(ask("events.unsubscribe", {{"subscription_id", subscription}}, second)["result"]["unsubscribed"], false);
    EXPECT_EQ(ask("events.unsubscribe", {{"subscription_id", subscription}})["result"]["unsubscribed"], true);
}

TEST_F(AgentJobsHost, AFailedJobIsRetriedAndASingleFileArtifactHasItsSize) {
    std::string failing = submit_approved("broken.glb", "glb", "3dtiles", m_session);
    std::string converting = submit_approved("box.obj", "obj", "glb", m_session);
    std::string subscription = ask("events.subscribe", {{"topics", {"converter.job.event"}}})["result"]["subscription_id"];
    (void)follow_to_end(subscription, {failing, converting});

    Json failed = ask("converter.job.get", {{"job_id", failing}})["result"];
    ASSERT_EQ(failed["status"], "failed") << failed.dump();
    EXPECT_EQ(message_key_of(ask("converter.artifact.get", {{"job_id", failing}})), "agent.artifact.not_ready");
    // The engine's report of the failure, without its path members; its error text names the
    // input by its name.
    Json report = ask("converter.report.get", {{"job_id", failing}})["result"]["items"][0];
    EXPECT_EQ(report["success"], false) << report.dump();
    EXPECT_FALSE(report.contains("input_path") || report.contains("output_path")) << report.dump();
    EXPECT_NE(report.dump().find("broken.glb"), std::string::npos) << report.dump();

    // A probe's document names its input the same way, whether it describes it or refuses it.
    std::string in = ask("converter.scope.open", {{"path", m_dir / "in"}, {"consent", true}})["result"]["scope_id"];
    Json described = ask("converter.input.probe", {{"scope_id", in}, {"path", "box.obj"}});
    ASSERT_TRUE(described.contains("result")) << described.dump();
    EXPECT_EQ(described["result"]["probe"]["path"], "box.obj");
    Json refused = ask("converter.input.probe", {{"scope_id", in}, {"path", "broken.glb"}});
    EXPECT_EQ(message_key_of(refused), "agent.input.probe_failed") << refused.dump();
    EXPECT_EQ(refused["error"]["data"]["details"]["probe"]["path"], "broken.glb");

    Json retried = ask("converter.job.retry", {{"job_id", failing}, {"idempotency_key", "again"}})["result"];
    EXPECT_NE(retried["status"], "failed");  // requeued: queued, or already started
    EXPECT_EQ(retried["message"], "queued for retry");
    (void)follow_to_end(subscription, {failing});

    Json artifact = ask("converter.artifact.get", {{"job_id", converting}, {"artifact_id", 7}})["result"];
    EXPECT_EQ(artifact["artifact_id"], 7);
    EXPECT_EQ(artifact["is_directory"], false);
    EXPECT_GT(artifact["size_bytes"].get<int64_t>(), 0);
    // Newest submission first.
    Json listed = ask("converter.job.list", {{"limit", 1}})["result"];
    EXPECT_EQ(listed["items"][0]["job_id"], converting);
    EXPECT_EQ(ask("converter.job.list", {{"cursor", listed["next_cursor"]}})["result"]["items"][0]["job_id"], failing);
}
