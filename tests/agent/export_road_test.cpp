// The agent's road through the test host to the user's files: pairing, scopes, a plan approved in
// the window, submission, the job's events, and the export of its result for the signed-in
// account; then the audit trail of it all, by names only.
#include <gtest/gtest.h>

#include <chrono>

#include "agent_client.h"
#include "agent_fixture.h"
#include "core/files.h"
#include "core/sqlite.h"
#include "signed_in_host.h"

using namespace vaxo;

namespace {

// One triangle in OBJ text (three vertices and one face), just enough input for the obj-to-gltf
// job that the test runs.
const char *kTriangleObj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

// The window and the agent meet in one signed-in host that is started inside a temporary
// directory. invoke speaks as the window, and call speaks as the agent. Both append every reply
// body to m_seen so the test can later show that no secret and no full path ever left the host.
class ExportRoad : public ::testing::Test {
protected:
    // The input file and the empty output folder exist before the host starts, so the scopes
    // opened later point at real paths. A fatal failure here stops the test before its body runs.
    void SetUp() override {
        ASSERT_TRUE(create_directories(m_dir / "work/in").ok());
        ASSERT_TRUE(create_directories(m_dir / "work/out").ok());
        ASSERT_TRUE(write_file(m_dir / "work/in/model.obj", kTriangleObj).ok());
        // start returns an optional failure text: an engaged value means the host did not come up,
        // and its text is printed.
        auto failure = m_signed_in.start(m_dir.path(), m_env, ENGINE_PATH);
        ASSERT_FALSE(failure) << *failure;
        // The agent's socket sits under the temporary directory, so each run connects to its own
        // host.
        ASSERT_TRUE(m_agent.connect(m_dir / "redovovaziviz/agent-v1.sock"));
    }
    // Returns the HTTP status and the parsed body. A body that is not JSON becomes a null Json, so
    // a caller can still check the status alone.
    std::pair<int, Json> invoke(const std::string &command, const Json &args = Json::object()) {
        HttpReply reply = m_signed_in.host().invoke(command, dump_compact(args));
        m_seen += reply.body;
        return {reply.status, try_parse_json(reply.body).value_or(Json())};
    }
    // Params arrive by value, so adding protocol version 1.0 and, once session.open has filled
    // m_session, the session id leaves the caller's object untouched. Request ids rise from 1, one
    // per call.
    Json call(const std::string &method, Json params) {
        params["protocol_version"] = "1.0";
        if (!m_session.empty())
            params["session_id"] = m_session;
        Json reply = m_agent.request(request_text(++m_id, method, params));
        m_seen += reply.dump();
        return reply;
    }
    // A reply without a result is recorded as a non-fatal failure and yields an empty scope id, so
    // the test goes on and a later call shows the refusal.
    std::string scope(const std::string &path) {
        Json opened = call("converter.scope.open", {{"path", path}, {"consent", true}});
        EXPECT_TRUE(opened.contains("result")) << opened.dump();
        return opened["result"].value("scope_id", "");
    }

    // The job's events, pulled until one reports it ended.
    Json follow_events(const std::string &subscription, const std::string &job_id) {
        // Polls for up to 90 seconds, with each events.next call waiting up to 2000 ms. Events of
        // other jobs are skipped, as are events whose job is still queued or running. The first
        // event with any other status ends the loop, and a null Json means the deadline passed
        // first.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            Json next = call("events.next", {{"subscription_id", subscription}, {"wait_ms", 2000}});
            // A reply without items yields an empty array, so an error reply just leads to the
            // next poll.
            for (const Json &event : next["result"].value("items", Json::array()))
                if (event.value("job_id", Json()) == job_id) {
                    std::string status = event["job"].value("status", "");
                    if (status != "queued" && status != "running")
                        return event["job"];
                }
        }
        return Json();
    }

    // Declared first, so it is built before the host that starts inside it and destroyed after
    // every member below.
    TempDir m_dir;
    ScopedEnv m_env;
    SignedInHost m_signed_in;
    AgentClient m_agent;
    std::string m_session;
    std::string m_seen;  // every answer the agent and the window received
    // The last request id used; call increments it before each request.
    int m_id = 0;
};

TEST_F(ExportRoad, PlanApproveSubmitFollowExportAndTheAuditTrail) {
    // The ticket's challenge id and code are what session.open consumes. The code is checked at
    // the end, as a secret, against the audit rows.
    Json ticket = invoke("agent_pairing_start").second;
    Json opened = call("session.open", session_open_params(ticket["challenge_id"], ticket["code"]));
    ASSERT_TRUE(opened.contains("result")) << opened.dump();
    m_session = opened["result"]["session_id"];
    // Kept only for the secret checks against the audit rows.
    std::string resume_token = opened["result"]["resume_token"];

    // A scope on one input file and a scope on the output folder; these become the first two audit
    // rows.
    std::string input_scope = scope(m_dir / "work/in/model.obj");
    std::string output_scope = scope(m_dir / "work/out");
    // The window's own grant is no audit row.
    ASSERT_EQ(invoke("agent_output_scope_open", {{"path", m_dir / "work/out/x.gltf"}}).first, 200);

    // Input and output are named relative to their scopes, never by full path.
    Json created = call("converter.plan.create", {{"src_format", "obj"},
                                                  {"dst_format", "gltf"},
                                                  {"input_scope_id", input_scope},
                                                  {"output_scope_id", output_scope},
                                                  {"input", "model.obj"},
                                                  {"output", "model.gltf"},
                                                  {"params", Json::object()}});
    ASSERT_TRUE(created.contains("result")) << created.dump();
    Json plan = created["result"];
    ASSERT_TRUE(call("converter.plan.preview", {{"plan_id", plan["plan_id"]}}).contains("result"));
    // The window sends planId in camel case. Its approval is logged as converter.plan.decide,
    // while the window's own scope grant just above leaves no row.
    ASSERT_EQ(invoke("agent_decide_plan", {{"planId", plan["plan_id"]}, {"decision", "approved"}}).first, 200);

    Json subscribed = call("events.subscribe", {{"topics", {"converter.job.event"}}});
    ASSERT_TRUE(subscribed.contains("result")) << subscribed.dump();
    // approval_id comes from the plan that was created, tying this submission to the decision the
    // window just made.
    Json submitted = call("converter.job.submit",
                          {{"plan_id", plan["plan_id"]}, {"approval_id", plan["approval_id"]}, {"idempotency_key", "k-1"}});
    ASSERT_TRUE(submitted.contains("result")) << submitted.dump();
    std::string job_id = submitted["result"]["job_id"];
    Json ended = follow_events(subscribed["result"]["subscription_id"], job_id);
    ASSERT_TRUE(ended.is_object()) << "the job's end never came as an event";
    // A finished conversion must end as ready; any other final status fails the test and is
    // printed.
    ASSERT_EQ(ended.value("status", ""), "ready") << ended.dump();

    Json status = call("converter.auth.status", Json::object());
    EXPECT_EQ(status["result"]["subject_id"], m_signed_in.subject());

    // The destination is a name inside the output scope. The same object serves both prepare and
    // execute.
    Json destination{{"job_id", job_id}, {"destination_scope_id", output_scope}, {"destination", "scene.gltf"}};
    Json prepared = call("converter.export.prepare", destination);
    ASSERT_TRUE(prepared.contains("result")) << prepared.dump();
    // The host is already signed in, so preparing the export is expected to need no further
    // sign-in.
    EXPECT_EQ(prepared["result"]["requires_auth"], false);
    EXPECT_EQ(prepared["result"]["destination_name"], "scene.gltf");
    EXPECT_EQ(prepared["result"]["input_name"], "model.obj");

    // Consent is added only for execute; prepare is sent without it.
    Json with_consent = destination;
    with_consent["consent"] = true;
    Json exported = call("converter.export.execute", with_consent);
    ASSERT_TRUE(exported.contains("result")) << exported.dump();
    EXPECT_EQ(exported["result"]["status"], "exported");
    // The .gltf export is expected to write its companion .bin beside it, inside the same scope.
    EXPECT_TRUE(is_regular_file(m_dir / "work/out/scene.gltf"));
    EXPECT_TRUE(is_regular_file(m_dir / "work/out/scene.bin"));
    // The identical request again, without overwrite, is refused because scene.gltf now exists.
    EXPECT_EQ(message_key_of(call("converter.export.execute", with_consent)), "agent.export.output_conflict");

    // A file scope granted on one .gltf admits no companion .bin beside it.
    ASSERT_TRUE(write_file(m_dir / "work/out/single.gltf", "old").ok());
    // A scope on the file itself, which holds "old" so that an unwanted write would show.
    std::string file_scope = scope(m_dir / "work/out/single.gltf");
    Json into_file = call("converter.export.execute", {{"job_id", job_id},
                                                       {"destination_scope_id", file_scope},
                                                       {"destination", "single.gltf"},
                                                       {"consent", true},
                                                       {"overwrite", true}});
    EXPECT_EQ(message_key_of(into_file), "agent.export.scope_mismatch");
    // The refusal comes before any write, even with overwrite set.
    EXPECT_EQ(read_file(m_dir / "work/out/single.gltf").value(), "old");

    Json looked_up = call("converter.export.get", {{"job_id", job_id}});
    EXPECT_EQ(looked_up["result"]["destination_name"], "scene.gltf");
    // The scope-mismatch attempt left no export row for this lookup, since the newest row is still
    // the scene.gltf conflict.
    EXPECT_EQ(looked_up["result"]["status"], "failed");  // the refused second export is the newest row
    EXPECT_EQ(looked_up["result"]["error_code"], "OUTPUT_CONFLICT");

    // The audit trail: one row per agent grant, plan creation, preview, decision, submission and
    // export step, naming files only, with no path and no secret.
    m_signed_in.host().stop();
    // Read only after the host has stopped, so the host is not touching the database during the
    // read.
    auto db = Database::open(m_dir / "data/com.vaxo.converter/jobs.sqlite3");
    ASSERT_TRUE(db.ok()) << db.error();
    std::vector<std::string> methods;
    std::string summaries;
    // The lambda is called at once, so TRY can return its Status early. Each row's method is
    // collected, and its summary and object id are joined into a text shown on failure.
    auto read = [&]() -> Status {
        // event_id gives the order in which rows were written. COALESCE turns a missing object id
        // into empty text so it can be appended.
        auto rows = TRY(db->prepare("SELECT method,summary_json,COALESCE(object_id,'') FROM audit_events ORDER BY event_id"));
        while (TRY(rows.step())) {
            methods.push_back(TRY(rows.column_text(0)));
            summaries += TRY(rows.column_text(1)) + TRY(rows.column_text(2)) + "\n";
        }
        return {};
    }();
    ASSERT_TRUE(read.ok()) << read.error();
    // Only the successful execute is logged: the conflicting repeat and the scope-mismatch attempt
    // add no row. The last scope.open is the grant on single.gltf. Pairing, session, event and
    // status calls add none.
    std::vector<std::string> expected{"converter.scope.open",    "converter.scope.open",     "converter.plan.create",
                                      "converter.plan.preview",  "converter.plan.decide",    "converter.job.submit",
                                      "converter.export.prepare", "converter.export.execute", "converter.scope.open"};
    EXPECT_EQ(methods, expected) << summaries;
    // No summary or object id contains the temporary directory, which every full path in the test
    // starts with.
    EXPECT_EQ(summaries.find(m_dir.path()), std::string::npos) << summaries;
    EXPECT_NE(summaries.find("scene.gltf"), std::string::npos) << summaries;
    // The pairing code and the resume token must not reach the audit rows.
    for (const std::string &secret : {resume_token, ticket["code"].get<std::string>()})
        EXPECT_EQ(summaries.find(secret), std::string::npos) << secret;
    // The host's own secrets must appear neither in the audit rows nor in any reply seen by the
    // agent or the window.
    for (const std::string &secret : m_signed_in.secrets()) {
        EXPECT_EQ(summaries.find(secret), std::string::npos) << secret;
        EXPECT_EQ(m_seen.find(secret), std::string::npos) << secret;
    }
    // Nothing the agent received named a full path.
    EXPECT_EQ(m_seen.find(m_dir / "work"), std::string::npos) << m_seen;
}

}  // namespace
