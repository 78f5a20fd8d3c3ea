// The agent's road through the test host's real socket with the stand-in engine: pairing, scopes
// with consent, a plan for GLB → 3D Tiles, the window's approval, and idempotent submission.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "agent_client.h"
#include "agent_fixture.h"
#include "core/files.h"
#include "shell/test_host_fixture.h"
#include "tiny_glb.h"

using namespace vaxo;

namespace {

// Builds a work tree with an input folder holding a tiny GLB, an empty output folder and a
// relative link to the input folder, starts the test host and connects one agent client to its
// socket. The helpers share m_session and m_id, so every request carries a fresh id and, once
// paired, the session.
class AgentRoad : public TestHostFixture {
protected:
    void SetUp() override {
        TestHostFixture::SetUp();
        m_env.set("VAXO_CLI_BIN", VAXO_CLI_PATH);
        ASSERT_TRUE(create_directories(m_dir / "work/in").ok());
        ASSERT_TRUE(create_directories(m_dir / "work/out").ok());
        ASSERT_TRUE(write_file(m_dir / "work/in/model.glb", tiny_glb()).ok());
        // The target "in" is relative, so the link resolves to work/in beside it; the test expects
        // a scope opened through this link to be refused.
        ASSERT_EQ(symlink("in", (m_dir / "work/in-link").c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(start_host());
        // Connecting needs the running host, so it comes after start_host; a failed connect stops
        // SetUp.
        ASSERT_TRUE(m_agent.connect(agent_socket()));
    }
    // A host command: 200 with its JSON, or 400 with the failure text.
    std::pair<int, Json> invoke(const std::string &command, const Json &args = Json::object()) {
        HttpReply reply = m_host.invoke(command, dump_compact(args));
        // A body that is not JSON becomes a null Json, so callers compare status and body
        // together; a 400 body is expected to parse as a JSON string.
        return {reply.status, try_parse_json(reply.body).value_or(Json())};
    }
    Json call(const std::string &method, Json params) {
        params["protocol_version"] = "1.0";
        // Before pairing the session field is left out, so session.open is sent without one.
        if (!m_session.empty())
            params["session_id"] = m_session;
        // m_id is pre-incremented, so the first request has id 1 and each later one the next
        // integer.
        return m_agent.request(request_text(++m_id, method, params));
    }
    void pair() {
        // The reply status is not checked here; a failed ticket shows up as a session.open reply
        // without a result.
        Json ticket = invoke("agent_pairing_start").second;
        Json opened = call("session.open", session_open_params(ticket["challenge_id"], ticket["code"]));
        ASSERT_TRUE(opened.contains("result")) << opened.dump();
        m_session = opened["result"]["session_id"];
    }

    // Pulls the subscription's events until one shows the job ended; answers every event seen.
    std::vector<Json> follow_job_to_end(const std::string &subscription, const std::string &job_id) {
        std::vector<Json> seen;
        // A 90-second deadline bounds the whole loop, and each events.next asks the server to wait
        // up to 1000 ms for a page.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            Json page = call("events.next", {{"subscription_id", subscription}, {"wait_ms", 1000}});
            EXPECT_TRUE(page.contains("result")) << page.dump();
            // An error page ends the loop early, and the events gathered so far are still
            // returned. Because this falls through to ADD_FAILURE, the missing result is reported
            // twice.
            if (!page.contains("result"))
                break;
            for (const Json &event : page["result"]["items"]) {
                seen.push_back(event);
                // A job object without a status gives an empty string, which counts as ended for
                // the matching job.
                std::string status = event["job"].value("status", "");
                // Events of other jobs are kept in seen but never end the loop. For this job, any
                // status besides queued or running does, for example ready or failed.
                if (event["job_id"] == job_id && status != "queued" && status != "running")
                    return seen;
            }
        }
        ADD_FAILURE() << "no event showed the job ended";
        return seen;
    }

    AgentClient m_agent;
    std::string m_session;
    int m_id = 0;
};

TEST_F(AgentRoad, ScopesPlanApprovalAndOneJobPerKey) {
    ASSERT_NO_FATAL_FAILURE(pair());

    // Scopes: consent true opens, false is refused, a symbolic link is refused.
    EXPECT_EQ(message_key_of(call("converter.scope.open", {{"path", m_dir / "work/in"}, {"consent", false}})),
              "agent.scope.consent_required");
    // The link leads to the same folder that opens below, yet it is refused even with consent, as
    // open_failed rather than a consent error.
    EXPECT_EQ(message_key_of(call("converter.scope.open", {{"path", m_dir / "work/in-link"}, {"consent", true}})),
              "agent.scope.open_failed");
    // The input scope is opened on the file itself and the output scope on a folder. The plan
    // below names the input by its file name and the output as "tiles" within the output scope.
    Json input_scope = call("converter.scope.open", {{"path", m_dir / "work/in/model.glb"}, {"consent", true}});
    Json output_scope = call("converter.scope.open", {{"path", m_dir / "work/out"}, {"consent", true}});
    ASSERT_TRUE(input_scope.contains("result") && output_scope.contains("result")) << input_scope.dump();

    // A plan for GLB → 3D Tiles inside the scopes, as the engine's manifest offers it.
    Json created = call("converter.plan.create", {{"src_format", "GLB"},
                                                  {"dst_format", "3DTiles"},
                                                  {"input_scope_id", input_scope["result"]["scope_id"]},
                                                  {"output_scope_id", output_scope["result"]["scope_id"]},
                                                  {"input", "model.glb"},
                                                  {"output", "tiles"},
                                                  {"params", Json::object()}});
    ASSERT_TRUE(created.contains("result")) << created.dump();
    Json plan = created["result"];
    EXPECT_EQ(plan["input_name"], "model.glb");

    // The window lists it by file names only.
    auto [listed_status, listed] = invoke("agent_pending_approvals");
    ASSERT_EQ(listed_status, 200);
    // The plan just created must be the only one pending.
    ASSERT_EQ(listed["items"].size(), 1u);
    Json item = listed["items"][0];
    EXPECT_EQ(item["plan_id"], plan["plan_id"]);
    EXPECT_EQ(item["input_name"], "model.glb");
    EXPECT_EQ(item["output_name"], "tiles");
    // Formats are listed in lower case, although the plan asked for GLB and 3DTiles.
    EXPECT_EQ(item["src_format"], "glb");
    EXPECT_EQ(item["dst_format"], "3dtiles");
    // No part of the compact listing may contain the temporary directory's path.
    EXPECT_EQ(dump_compact(listed).find(m_dir.path()), std::string::npos);

    // The agent cannot approve its own plan; submitting before the user decides is stale.
    Json self_approved = call("converter.plan.approve",
                              {{"plan_id", plan["plan_id"]}, {"approval_id", plan["approval_id"]}, {"decision", "approved"}});
    // The agent cannot decide its own plan. It gets the error code approval_required with a
    // message key that points to the host.
    EXPECT_EQ(self_approved["error"]["data"]["error_code"], "approval_required");
    EXPECT_EQ(message_key_of(self_approved), "agent.approval.host_required");
    Json submit{{"plan_id", plan["plan_id"]}, {"approval_id", plan["approval_id"]}, {"idempotency_key", "road-1"}};
    // The same submit object, with key road-1, is sent again after approval and creates the job
    // then. So this refused attempt must not have reserved the key.
    EXPECT_EQ(message_key_of(call("converter.job.submit", submit)), "agent.approval.stale");

    // The host command spells planId in camel case, while the agent methods use plan_id.
    auto [decided_status, decided] = invoke("agent_decide_plan", {{"planId", plan["plan_id"]}, {"decision", "approved"}});
    ASSERT_EQ(decided_status, 200) << decided.dump();
    // The decision reply is compared whole, so any extra or missing field fails the check.
    EXPECT_EQ(decided, Json({{"approval_id", plan["approval_id"]}, {"decision", "approved"}, {"plan_id", plan["plan_id"]}}));
    EXPECT_TRUE(invoke("agent_pending_approvals").second["items"].empty());
    // A second decision finds nothing pending and gets 400, with the failure text as a JSON
    // string.
    EXPECT_EQ(invoke("agent_decide_plan", {{"planId", plan["plan_id"]}, {"decision", "approved"}}),
              std::make_pair(400, Json("no pending approval for that plan")));

    // One job per key: the first creates it, the same key replays it, another key finds the
    // approval spent.
    std::string subscription = call("events.subscribe", {{"topics", {"converter.job.event"}}})["result"]["subscription_id"];
    Json first = call("converter.job.submit", submit);
    ASSERT_TRUE(first.contains("result")) << first.dump();
    EXPECT_EQ(first["result"]["status"], "queued");
    EXPECT_TRUE(first["result"]["created_at"].is_number_integer());
    // On the first creation idempotent_replay is absent, not false.
    EXPECT_FALSE(first["result"].contains("idempotent_replay"));
    std::string job_id = first["result"]["job_id"];
    // Replaying road-1 returns the same job id with status accepted and no created_at, and the
    // backend makes no second job.
    EXPECT_EQ(call("converter.job.submit", submit)["result"],
              Json({{"idempotent_replay", true}, {"job_id", job_id}, {"status", "accepted"}}));
    submit["idempotency_key"] = "road-2";
    // A new key on the same plan finds the approval already consumed by the first submission; the
    // replay did not consume it again.
    Json other_key = call("converter.job.submit", submit);
    EXPECT_EQ(other_key["error"]["data"],
              Json({{"error_code", "approval_required"}, {"message_key", "agent.approval.required"}, {"retryable", false}}));

    // Events follow the job to ready without its output texts or any full path; the report and
    // the artifact description name no path either.
    std::vector<Json> events = follow_job_to_end(subscription, job_id);
    ASSERT_FALSE(events.empty());
    // The last event kept is the one that ended the loop, so it belongs to this job and must say
    // ready.
    EXPECT_EQ(events.back()["job"]["status"], "ready") << events.back().dump();
    for (const Json &event : events) {
        // Job objects in events may carry neither the engine's output streams nor input or output
        // fields.
        for (const char *gone : {"stdout", "stderr", "input", "output"})
            EXPECT_FALSE(event["job"].contains(gone)) << event.dump();
        EXPECT_EQ(event.dump().find(m_dir.path()), std::string::npos) << event.dump();
    }
    Json report = call("converter.report.get", {{"job_id", job_id}});
    ASSERT_TRUE(report.contains("result")) << report.dump();
    EXPECT_EQ(report.dump().find(m_dir.path()), std::string::npos) << report.dump();
    // Report items must not expose any of the four path fields.
    for (const Json &item : report["result"]["items"])
        for (const char *gone : {"input_path", "output_path", "request_path", "stderr_path"})
            EXPECT_FALSE(item.contains(gone)) << gone;
    Json artifact = call("converter.artifact.get", {{"job_id", job_id}});
    ASSERT_TRUE(artifact.contains("result")) << artifact.dump();
    ASSERT_TRUE(artifact["result"]["name"].is_string()) << artifact.dump();
    // A name without a slash is a bare file name, not a path.
    EXPECT_EQ(artifact["result"]["name"].get<std::string>().find('/'), std::string::npos) << artifact.dump();
    EXPECT_EQ(artifact.dump().find(m_dir.path()), std::string::npos) << artifact.dump();
}

}  // namespace
